#include "gleanix/metadata_json.hpp"

#include "utils/json_writer.hpp"

namespace vela::gleanix {

std::string metadata_json(const Value& document) {
  // Bytes that are not UTF-8 become U+FFFD instead of failing the whole file.
  return utils::dump_json(nlohmann::ordered_json(document), {.indent = 4, .sort_keys = true});
}

}  // namespace vela::gleanix
