/*
 * Resolves YAML scalars to typed values by the core schema and turns a yaml-cpp node tree into one
 * Value, then takes the "collector" mapping out of it. Untagged text is tried as null, bool, int
 * and float in turn, else it stays a string; a core tag forces one kind or fails. The tree walk
 * shares one value budget and a depth limit, so aliases cannot expand without bound. Parser
 * exceptions become Errors.
 */
#include "models/yaml_value.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace gleanix::models {

namespace {

constexpr const char* kCoreTag = "tag:yaml.org,2002:";

// At least one character must follow `from`, so "0x" alone is refused.
bool isDigits(const std::string& s, size_t from, int base) {
  if (from >= s.size()) return false;
  for (size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = base == 8    ? (c >= '0' && c <= '7')
                    : base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                 : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Empty text counts as null.
bool isNullText(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool boolText(const std::string& s, bool& out) {
  // The comma expression stores into `out` and then returns true.
  if (s == "true" || s == "True" || s == "TRUE") return out = true, true;
  if (s == "false" || s == "False" || s == "FALSE") return out = false, true;
  return false;
}

// Integer forms of the core schema: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+.
bool intText(const std::string& s, Value& out) {
  int base = 10;
  size_t digits = 0;
  bool negative = false;
  // The prefixes take no sign: "-0x1" falls to the sign branch and fails because 'x' is not a
  // decimal digit.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    base = 8, digits = 2;
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
    base = 16, digits = 2;
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-', digits = 1;
  }
  if (!isDigits(s, digits, base)) return false;
  const std::string body = s.substr(digits);
  errno = 0;
  // `body` holds digits only, so the magnitude never carries a sign.
  const unsigned long long magnitude = std::strtoull(body.c_str(), nullptr, base);
  if (errno == ERANGE) {
    // For example, "18446744073709551616" (2^64) overflows and becomes a double. Overflowing octal
    // or hex text is refused.
    out = std::strtod(s.c_str(), nullptr);  // beyond 64 bits: only a float can hold it
    if (base != 10) return false;
    return true;
  }
  if (!negative) {
    // Values up to INT64_MAX stay signed; larger ones, such as 18446744073709551615, become
    // uint64.
    if (magnitude <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(magnitude);
    } else {
      out = static_cast<uint64_t>(magnitude);
    }
  } else if (magnitude <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1ULL) {
    out = magnitude == 0 ? int64_t{0} : static_cast<int64_t>(0 - magnitude);
  } else {
    out = -static_cast<double>(magnitude);
  }
  return true;
}

// Float forms of the core schema: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, .inf, .nan.
bool floatText(const std::string& s, double& out) {
  size_t i = 0;
  // The sign is kept only for the infinity forms.
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) i = 1;
  const std::string rest = s.substr(i);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
    out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  // Compared against the whole text, so "-.nan" is not NaN.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fracDigits;
    // "." and "-." are refused, while "1." and ".5" are accepted.
    if (intDigits == 0 && fracDigits == 0) return false;
  } else if (intDigits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  // Trailing text such as "1.5x" is refused.
  if (i != s.size()) return false;
  out = std::strtod(s.c_str(), nullptr);
  return true;
}

// Longer text keeps 57 characters plus "...", inside quotes.
std::string shown(const std::string& text) {
  return text.size() > 60 ? "\"" + text.substr(0, 57) + "...\"" : "\"" + text + "\"";
}

}  // namespace

Result<Value> ResolveScalar(const std::string& text, const std::string& tag) {
  // Quoted or block scalars stay text, so "1" remains a string.
  if (tag == "!") return Value(text);
  if (tag.rfind(kCoreTag, 0) == 0) {
    const std::string kind = tag.substr(std::string(kCoreTag).size());
    Value out;
    bool flag = false;
    double number = 0;
    if (kind == "str") return Value(text);
    if (kind == "null" && isNullText(text)) return Value(nullptr);
    if (kind == "bool" && boolText(text, flag)) return Value(flag);
    // The int tag refuses text that only a float can hold, such as an overflowing decimal.
    if (kind == "int" && intText(text, out) && !out.is_number_float()) return out;
    // Integer text under the float tag becomes a double: "!!float 3" gives 3.0.
    if (kind == "float" && intText(text, out)) return Value(out.get<double>());
    if (kind == "float" && floatText(text, number)) return Value(number);
    // Text that fails its kind ends here, as does any other core kind on a scalar.
    return Error{"the value " + shown(text) + " is not a valid !!" + kind};
  }
  // Plain scalars (and unknown local tags) resolve by their text.
  if (isNullText(text)) return Value(nullptr);
  bool flag = false;
  if (boolText(text, flag)) return Value(flag);
  Value number;
  if (intText(text, number)) return number;
  double real = 0;
  if (floatText(text, real)) return Value(real);
  return Value(text);
}

namespace {

// Aliases let a small document expand into an enormous one; no configuration comes near this.
constexpr size_t kMaxValues = 1000000;
// An alias inside the node it names makes the tree endless; no configuration nests this deep.
constexpr int kMaxDepth = 1000;

// `budget` is shared by reference across the recursion, so each visited node counts once,
// including every copy an alias expands to.
Result<Value> toValue(const YAML::Node& node, size_t& budget, int depth) {
  if (budget == 0) return Error{"yaml: the document expands to more than " + std::to_string(kMaxValues) + " values"};
  if (depth > kMaxDepth) {
    return Error{"yaml: values nested more than " + std::to_string(kMaxDepth) + " levels deep (an alias inside itself?)"};
  }
  --budget;
  switch (node.Type()) {
    // An undefined node resolves like an explicit null.
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value(nullptr);
    case YAML::NodeType::Scalar:
      return ResolveScalar(node.Scalar(), node.Tag());
    case YAML::NodeType::Sequence: {
      Value list = Value::array();
      for (const auto& element : node) {
        auto value = toValue(element, budget, depth + 1);
        if (!value) return value;
        list.push_back(std::move(value).value());
      }
      return list;
    }
    case YAML::NodeType::Map: {
      Value map = Value::object();
      for (const auto& member : node) {
        // A null key becomes the empty member name. Sequence or mapping keys are refused, reported
        // with a 1-based line.
        if (!member.first.IsScalar() && !member.first.IsNull()) {
          const auto mark = member.first.Mark();
          return Error{"yaml: line " + std::to_string(mark.line + 1) + ": a mapping key must be a scalar"};
        }
        auto value = toValue(member.second, budget, depth + 1);
        if (!value) return value;
        // A repeated key overwrites the earlier member.
        map[member.first.IsNull() ? std::string() : member.first.Scalar()] = std::move(value).value();
      }
      return map;
    }
  }
  return Value(nullptr);
}

}  // namespace

Result<Value> ToValue(const YAML::Node& node) {
  // Each call starts with a fresh budget.
  size_t budget = kMaxValues;
  return toValue(node, budget, 0);
}

Result<GleanixConfig> ParseGleanixConfig(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // yaml-cpp's message is kept as is; other exceptions get a "yaml: " prefix.
    return Error{e.what()};
  } catch (const std::exception& e) {
    return Error{std::string("yaml: ") + e.what()};
  }
  auto value = ToValue(root);
  if (!value) return value.error();
  GleanixConfig config;
  // An empty document yields the default configuration.
  if (value.value().is_null()) return config;
  if (!value.value().is_object()) return Error{"yaml: the document root must be a mapping"};
  auto it = value.value().find("collector");
  // Only "collector" is read; other top-level members are ignored.
  if (it != value.value().end()) config.Collector = std::move(*it);
  // An absent or null collector stays null; any other non-mapping is refused.
  if (!config.Collector.is_null() && !config.Collector.is_object()) {
    return Error{"yaml: \"collector\" must be a mapping"};
  }
  return config;
}

}  // namespace gleanix::models
