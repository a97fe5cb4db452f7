#pragma once
// The collector configuration as plain data, and `Config`, the accessor every part of the
// in-process collection reads its settings through.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace vela::gleanix {

using Value = nlohmann::json;

// Reads a YAML file into plain data: mappings, lists, text, integers, floats, booleans, null.
// Plain scalars are typed by the YAML core schema; quoted ones stay text. Throws
// std::runtime_error naming the file when it cannot be read (missing, a folder, not a regular
// file, not text) or parsed, or when it expands past 1,000,000 values or 1,000 levels.
Value load_yaml_file(const std::filesystem::path& path);
Value parse_yaml_text(const std::string& text);

// Truth value of plain data: null, false, 0, empty text, list and mapping are false.
bool truthy(const Value& v);
// Conversions of plain data as configuration values are read; throw std::runtime_error with
// the key name on a value that has no such meaning (e.g. "abc" as an integer).
long long to_int(const Value& v, const std::string& key);
double to_float(const Value& v, const std::string& key);
// Text of a value: text as is, other scalars as written.
std::string to_text(const Value& v);

// Typed getters with fixed default rules over one mapping (the "collector" mapping, a file
// entry, or the "fluentProcessor" mapping). A falsy default counts as no default.
class Config {
 public:
  explicit Config(Value mapping);

  bool has(const std::string& key) const;
  const Value& mapping() const { return mapping_; }

  // Present: the value as stored. Absent: the default when truthy, else null.
  Value get_key(const std::string& key, const Value& def = nullptr) const;
  // Present: the value as stored. Absent: the default as text when truthy, else null.
  Value get_str_key(const std::string& key, const Value& def = nullptr) const;
  // Present: converted when the default is truthy, else raw. Absent: the converted default
  // when truthy, else null.
  Value get_int_key(const std::string& key, const Value& def = nullptr) const;
  Value get_float_key(const std::string& key, const Value& def = nullptr) const;
  // Present: the value's truth value. Absent: the default.
  bool get_bool_key(const std::string& key, bool def = false) const;

  // Text setting or empty when absent/null (hooks, names).
  std::string get_text(const std::string& key, const std::string& def = "") const;

 private:
  Value mapping_;
};

}  // namespace vela::gleanix
