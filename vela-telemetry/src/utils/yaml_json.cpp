/*
 * Turns a yaml-cpp tree into ordered JSON by recursing through nodes. Untagged plain scalars are
 * resolved to null, booleans, integers or doubles; every other scalar stays text. Map keys become
 * strings, and nesting deeper than 512 levels is refused.
 */
#include "utils/yaml_json.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

namespace vela::utils {
namespace {

using Json = nlohmann::ordered_json;

// Examples: "~" gives null, "+12" gives 12, "1e3" gives 1000.0, ".5" gives 0.5, "-.inf" gives
// -infinity, and "yes" stays a string.
Json resolve_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  static const std::regex int_re(R"([-+]?[0-9]+)");
  if (std::regex_match(s, int_re)) {
    long long v = 0;
    // from_chars does not accept a leading '+', so it is skipped.
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(first, s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size()) return v;
    // "99999999999999999999" is out of range for from_chars and becomes a double.
    return std::strtod(s.c_str(), nullptr);  // beyond 64 bits
  }
  static const std::regex float_re(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (std::regex_match(s, float_re)) return std::strtod(s.c_str(), nullptr);
  // `s` is not empty here, because an empty text already returned null.
  const bool negative = s[0] == '-';
  const std::string rest = s.substr(s[0] == '-' || s[0] == '+' ? 1 : 0);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return s;
}

// Non-string keys use their JSON text: 1 gives "1" and true gives "true", so the keys 1 and "1"
// land on the same entry.
std::string key_text(const Json& key) { return key.is_string() ? key.get<std::string>() : key.dump(); }

Json to_json(const YAML::Node& node, int depth) {
  // Bounds the recursion on deeply nested input.
  if (depth > 512) throw std::runtime_error("YAML nesting too deep");
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      // Only the non-specific "?" tag that yaml-cpp gives unquoted scalars is resolved; a quoted
      // '12' stays the text "12".
      if (node.Tag() == "?") return resolve_plain(node.Scalar());
      return node.Scalar();
    case YAML::NodeType::Sequence: {
      Json list = Json::array();
      for (const auto& item : node) list.push_back(to_json(item, depth + 1));
      return list;
    }
    case YAML::NodeType::Map: {
      Json map = Json::object();
      // A repeated key overwrites the earlier value but keeps the position where it was first
      // inserted.
      for (const auto& kv : node) map[key_text(to_json(kv.first, depth + 1))] = to_json(kv.second, depth + 1);
      return map;
    }
  }
  return nullptr;
}

}  // namespace

// Empty text loads as a null node and gives null; parse errors leave as YAML::Exception.
Json parse_yaml_as_json(const std::string& text) { return to_json(YAML::Load(text), 0); }

Json load_yaml_file_as_json(const std::filesystem::path& path) {
  // Binary mode passes the bytes on unchanged; errno here comes from the failed open.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  try {
    return parse_yaml_as_json(buffer.str());
  } catch (const YAML::Exception& e) {
    // Only YAML errors are wrapped; the nesting-depth runtime_error passes through unchanged.
    throw std::runtime_error("invalid YAML in " + path.string() + ": " + e.what());
  }
}

}  // namespace vela::utils
