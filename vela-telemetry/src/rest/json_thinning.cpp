#include "rest/json_thinning.hpp"

#include <set>
#include <utility>

namespace vela::rest {
namespace {

// Builds the document like nlohmann's own DOM parser, and thins the lists it is asked to as
// each of their elements is completed.
class ThinningBuilder {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  ThinningBuilder(Json& root, const ArrayThinning& thinning) : root_(root), thinning_(thinning) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
  bool number_float(Json::number_float_t value, const string_t&) { return add(Json(value)); }
  bool string(string_t& value) { return add(Json(std::move(value))); }
  bool binary(binary_t& value) { return add(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(string_t& name) {
    Frame& frame = frames_.back();
    frame.pending = &(*frame.value)[name];
    frame.pending_key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // An open object or array, with how far its place matches the thinning path (-1: not at all).
  struct Frame {
    Json* value;
    int matched;
    bool thinned = false;
    Json* pending = nullptr;  // objects: the slot of the last key
    std::string pending_key;
    std::set<int> kinds_seen;   // thinned arrays: the kinds already kept
    bool tail_is_last = false;  // thinned arrays: the back element is kept only as the last one
  };

  // How far the place of a new value matches the path, given its container.
  int matched_for_child() const {
    if (frames_.empty()) return 0;
    const Frame& parent = frames_.back();
    const auto depth = static_cast<std::size_t>(parent.matched);
    if (parent.matched < 0 || depth >= thinning_.path.size()) return -1;
    const std::string& step = thinning_.path[depth];
    const bool fits = parent.value->is_array() ? step == "*" : step == parent.pending_key;
    return fits ? parent.matched + 1 : -1;
  }

  // Puts a value in its place and returns where it now lives.
  Json* place(Json&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& parent = frames_.back();
    if (parent.value->is_array()) {
      parent.value->push_back(std::move(value));
      return &parent.value->back();
    }
    *parent.pending = std::move(value);
    return parent.pending;
  }

  bool add(Json&& value) {
    place(std::move(value));
    settle();
    return true;
  }

  bool open(Json&& container) {
    const int matched = matched_for_child();
    const bool is_array = container.is_array();
    Json* where = place(std::move(container));
    Frame frame{where, matched};
    frame.thinned = is_array && matched >= 0 && static_cast<std::size_t>(matched) == thinning_.path.size();
    frames_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    frames_.pop_back();
    settle();
    return true;
  }

  // An element was just completed at the back of the innermost open container.
  void settle() {
    if (frames_.empty() || !frames_.back().thinned) return;
    Frame& list = frames_.back();
    Json& array = *list.value;
    if (list.tail_is_last) array.erase(array.size() - 2);
    const int kind = thinning_.kind(array.back());
    list.tail_is_last = kind == 0 || !list.kinds_seen.insert(kind).second;
  }

  Json& root_;
  const ArrayThinning& thinning_;
  std::vector<Frame> frames_;
};

}  // namespace

Json parse_thinned(std::string_view text, const ArrayThinning& thinning) {
  Json root;
  ThinningBuilder builder(root, thinning);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return Json(Json::value_t::discarded);
  return root;
}

}  // namespace vela::rest
