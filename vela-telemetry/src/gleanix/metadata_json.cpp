#include "gleanix/metadata_json.hpp"

namespace vela::gleanix {

std::string metadata_json(const Value& document) {
  // Objects keep their members sorted; bytes that are not UTF-8 become U+FFFD instead of
  // failing the whole file.
  return document.dump(4, ' ', true, Value::error_handler_t::replace);
}

}  // namespace vela::gleanix
