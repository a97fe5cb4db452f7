#pragma once
// Parsing an answer that holds long lists of which the reader keeps only a few elements: the
// other elements are dropped as soon as they have been read, so the answer is never whole in
// memory. Everything outside the thinned lists is parsed as Json::parse would parse it.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rest/model.hpp"

namespace vela::rest {

struct ArrayThinning {
  // Keys from the top of the document to the lists to thin; "*" stands for every element of an
  // array: {"items", "*", "timeSeries", "*", "data"}.
  std::vector<std::string> path;
  // Sorts one element of such a list: 0 for an ordinary element, another number for an element
  // of a kind the reader must see (such as one it cannot use). Of each list, the first element
  // of every such kind and the last element are kept, in their order.
  std::function<int(const Json&)> kind;
};

// Json::parse of `text` with the lists at `thinning.path` thinned; a discarded value when the
// text is not JSON.
Json parse_thinned(std::string_view text, const ArrayThinning& thinning);

}  // namespace vela::rest
