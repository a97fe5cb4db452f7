#pragma once
// The result of a diagnostic: name/value pairs (a map, insertion order kept) or a list of rows,
// printed as a text table or as one JSON document.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vela::utils {

class ResponseHolder {
 public:
  using Json = nlohmann::ordered_json;

  // `map_content`: an object (null counts as empty); `tuple_content`: an array of rows, each an
  // array of cells or an object from column name to cell. Throws std::invalid_argument otherwise.
  explicit ResponseHolder(Json map_content = Json::object(), Json tuple_content = Json::array());

  const Json& map_content() const { return map_; }
  const Json& tuple_content() const { return rows_; }

  // The map when it has entries, else the list ("[]" for an empty holder). One line with ", "
  // and ": " in insertion order (sortKeys has no effect there); pretty: two blanks per level,
  // keys sorted by code point when asked. Non-ASCII as \u escapes; bytes that are not UTF-8
  // never make it fail.
  std::string to_json(bool pretty = false, bool sortKeys = false) const;

  // The map as one (key, value) row per entry, or the rows as given; rows that are objects give
  // their values in the order the keys were first seen over all rows, absent ones empty. A title
  // row only with `headers`. Cells: texts as given, booleans "True"/"False", null empty, lists
  // as "['a', 'b']". Style "pretty" is the framed layout, any other name the plain one.
  std::string to_table(const std::vector<std::string>& headers = {}, std::string_view style = "pretty") const;

 private:
  Json map_;
  Json rows_;
};

}  // namespace vela::utils
