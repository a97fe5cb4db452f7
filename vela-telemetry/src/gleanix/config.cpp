/*
 * Turns YAML text into the program's Value tree and reads typed settings from it. parse_yaml_text
 * loads the text with yaml-cpp and converts each node through to_value, which types plain scalars
 * by the YAML core schema and caps the total number of values and the nesting depth. The truthy,
 * to_int, to_float and to_text helpers give Python-like conversions. The Config getters build on
 * them, treating a falsy default as no default.
 */
#include "gleanix/config.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "utils/json_writer.hpp"
#include "utils/text_file.hpp"

namespace vela::gleanix {
namespace {

bool all_of(const std::string& s, size_t from, bool (*pred)(char)) {
  // An empty tail counts as no match, so a lone '-' or '0x' is not taken as a number.
  if (from >= s.size()) return false;
  for (size_t i = from; i < s.size(); ++i)
    if (!pred(s[i])) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whole numbers too large for 64 bits stay exact enough as floating point.
Value integer_value(const std::string& digits, int base, bool negative) {
  errno = 0;
  // Only digits reach here, because the sign was already removed. A value above the long long
  // maximum falls back to strtod, e.g. 9223372036854775808 becomes a double.
  unsigned long long magnitude = std::strtoull(digits.c_str(), nullptr, base);
  if (errno == ERANGE || magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
    double d = std::strtod(digits.c_str(), nullptr);
    return negative ? -d : d;
  }
  long long v = static_cast<long long>(magnitude);
  return negative ? -v : v;
}

// A plain scalar typed by the YAML core schema.
Value resolve_plain(const std::string& s) {
  // An empty plain scalar, ~, and the three spellings of null all give null.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  bool negative = s[0] == '-';
  // A sign is accepted only before decimal digits; +0x1F and -0o7 fall through every test and stay
  // text.
  size_t start = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (all_of(s, start, is_dec)) return integer_value(s.substr(start), 10, negative);
  // Example: 0o17 reads as 15 and 0x1F as 31.
  if (s.rfind("0o", 0) == 0 && all_of(s, 2, is_oct)) return integer_value(s.substr(2), 8, false);
  if (s.rfind("0x", 0) == 0 && all_of(s, 2, is_hex)) return integer_value(s.substr(2), 16, false);
  // Matches 1.5, .5, 3., 1e3 and -2.5E-1. A bare 1000 was already taken as an integer above, but
  // 1e3 is a float here.
  static const std::regex float_re(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (std::regex_match(s, float_re)) return std::strtod(s.c_str(), nullptr);
  std::string rest = s.substr(start);
  // `rest` has any sign removed, so -.inf and +.inf both resolve; .nan accepts no sign.
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // Anything else stays text, e.g. yes or 1_000.
  return s;
}

// Aliases let a few lines expand into an enormous tree, and an alias inside the node it names
// makes it endless; no real configuration comes near either limit.
constexpr size_t kMaxValues = 1000000;
constexpr int kMaxDepth = 1000;

Value to_value(const YAML::Node& node, size_t& budget, int depth) {
  // The budget is shared across the whole walk and counts every visit, so each repeat of an
  // aliased node uses it up again.
  if (budget == 0) throw std::runtime_error(fmt::format("the document expands to more than {} values", kMaxValues));
  if (depth > kMaxDepth)
    throw std::runtime_error(fmt::format("values nested more than {} levels deep (an alias inside itself?)", kMaxDepth));
  --budget;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // yaml-cpp gives the tag '?' to untagged plain scalars; quoted scalars do not get it and
      // fall through to text.
      if (tag == "?") return resolve_plain(node.Scalar());
      // An explicit !!int, !!float, !!bool or !!null tag is resolved like plain text, so !!int abc
      // still comes back as the text abc.
      if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
          tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null")
        return resolve_plain(node.Scalar());
      return node.Scalar();  // quoted, block or explicitly tagged text
    }
    case YAML::NodeType::Sequence: {
      Value list = Value::array();
      for (const auto& item : node) list.push_back(to_value(item, budget, depth + 1));
      return list;
    }
    case YAML::NodeType::Map: {
      Value map = Value::object();
      // Keys are converted like values and then rendered with to_text, so key 1 becomes "1" and
      // true becomes "True". If two keys give the same text, the later value wins.
      for (const auto& kv : node) map[to_text(to_value(kv.first, budget, depth + 1))] = to_value(kv.second, budget, depth + 1);
      return map;
    }
  }
  // Reached only for a node type outside the cases above.
  return nullptr;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}

}  // namespace

// YAML::Load reads the first document only; an empty text gives a null root and so a null Value.
Value parse_yaml_text(const std::string& text) {
  YAML::Node root = YAML::Load(text);
  size_t budget = kMaxValues;
  return to_value(root, budget, 0);
}

Value load_yaml_file(const std::filesystem::path& path) {
  const std::string text = utils::read_text_file(path, "configuration file");
  try {
    return parse_yaml_text(text);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(fmt::format("Invalid configuration file '{}': {}", path.string(), e.what()));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("Invalid configuration file '{}': {}", path.string(), e.what()));
  }
}

bool truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return false;
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::number_integer: return v.get<long long>() != 0;
    case Value::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    case Value::value_t::number_float: return v.get<double>() != 0.0;
    case Value::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object: return !v.empty();
    // Any other Value type counts as true.
    default: return true;
  }
}

long long to_int(const Value& v, const std::string& key) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Floats are truncated toward zero, e.g. 2.9 gives 2. NaN, infinities and magnitudes from
    // 9.2e18 up fall through to the error.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(d);
  }
  if (v.is_string()) {
    std::string s = trim(v.get<std::string>());
    size_t start = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    // After trimming, only an optional sign followed by digits is accepted, e.g. " 42 " gives 42.
    // Text such as 4.0 or 0x10 is rejected, and an out-of-range value fails through errno.
    if (all_of(s, start, is_dec)) {
      errno = 0;
      long long n = std::strtoll(s.c_str(), nullptr, 10);
      if (errno == 0) return n;
    }
  }
  throw std::runtime_error(fmt::format("Configuration '{}' must be a whole number, got: {}", key, to_text(v)));
}

double to_float(const Value& v, const std::string& key) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string s = trim(v.get<std::string>());
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The whole trimmed text must be consumed: 1.5 passes, while 1.5x and an empty text fail.
    if (!s.empty() && end == s.c_str() + s.size()) return d;
  }
  throw std::runtime_error(fmt::format("Configuration '{}' must be a number, got: {}", key, to_text(v)));
}

std::string to_text(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  // None, True and False follow Python's spelling; numbers, lists and maps are written as compact
  // JSON.
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return utils::dump_json(nlohmann::ordered_json(v), utils::JsonLayout::tight());
}

Config::Config(Value mapping) : mapping_(std::move(mapping)) {
  // A missing or empty entry is treated as an empty mapping.
  if (mapping_.is_null()) mapping_ = Value::object();
  if (!mapping_.is_object()) throw std::runtime_error(fmt::format("Expected a mapping in the configuration, got: {}", to_text(mapping_)));
}

bool Config::has(const std::string& key) const { return mapping_.contains(key); }

Value Config::get_key(const std::string& key, const Value& def) const {
  if (has(key)) return mapping_.at(key);
  // A falsy default such as 0, "" or false comes back as null, so those values cannot be returned
  // as defaults.
  return truthy(def) ? def : Value(nullptr);
}

Value Config::get_str_key(const std::string& key, const Value& def) const {
  if (has(key)) return mapping_.at(key);
  return truthy(def) ? Value(to_text(def)) : Value(nullptr);
}

Value Config::get_int_key(const std::string& key, const Value& def) const {
  // With a truthy default, the stored value is converted and may throw; with a falsy default it is
  // returned unconverted. Example: a stored "5" gives 5 with default 1, but the text "5" with
  // default 0.
  if (has(key)) return truthy(def) ? Value(to_int(mapping_.at(key), key)) : mapping_.at(key);
  return truthy(def) ? Value(to_int(def, key)) : Value(nullptr);
}

Value Config::get_float_key(const std::string& key, const Value& def) const {
  if (has(key)) return truthy(def) ? Value(to_float(mapping_.at(key), key)) : mapping_.at(key);
  return truthy(def) ? Value(to_float(def, key)) : Value(nullptr);
}

bool Config::get_bool_key(const std::string& key, bool def) const {
  if (has(key)) return truthy(mapping_.at(key));
  return def;
}

std::string Config::get_text(const std::string& key, const std::string& def) const {
  // A stored value is returned as is by get_str_key, so it is rendered here, e.g. 3 becomes "3". A
  // missing key with an empty default gives an empty string.
  Value v = get_str_key(key, def);
  return v.is_null() ? std::string() : to_text(v);
}

}  // namespace vela::gleanix
