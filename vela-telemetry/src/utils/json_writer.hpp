#pragma once
// The one JSON writer of vela-telemetry. Every document the program prints, stores or signs goes
// through dump_json, so the layouts that other tools compare byte for byte (compact with ", " and
// ": ", pretty with an indent, sorted keys, \u escapes for non-ASCII) live in one place.
//
// Output matches the JSON text of Python's json.dumps for the same value and the same settings:
// - numbers: integers in full; fractions in the shortest text that reads back to the same double,
//   fixed notation with at least one fraction digit ("1.0", "0.1", "1000000000000000.0") for
//   decimal exponents -5 < e < 16, else scientific with a sign and two or more exponent digits
//   ("1e-05", "1e+16", "1.5e+300"); NaN and infinities, which JSON cannot carry, are written null;
// - text: '"', '\\' and control characters escaped (\n \r \t \b \f, else \u00XX); with
//   ensure_ascii also DEL and everything outside ASCII, as lower-case \uXXXX UTF-16 units
//   (surrogate pairs above U+FFFF);
// - bytes that are not UTF-8 never throw: each maximal invalid subsequence becomes one U+FFFD,
//   exactly as Python's decode(errors="replace") would read them;
// - empty containers are "[]" and "{}" in both forms.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vela::utils {

// How a result is shown: a text table (the default) or one JSON document.
enum class OutputFormat { table, json };

// "table" or "json" (exactly, lower case); nullopt for anything else, so a caller chooses
// between a usage error and the table fallback.
std::optional<OutputFormat> parse_output_format(std::string_view text);
std::string_view output_format_name(OutputFormat format);

struct JsonLayout {
  int indent = -1;                    // < 0: one line; >= 0: one member per line, this many blanks per level
  bool sort_keys = false;             // sort object keys at every level (else insertion order)
  bool ensure_ascii = true;           // non-ASCII as \uXXXX UTF-16 units (invalid UTF-8 never throws)
  std::string item_separator = ", ";  // one-line form; pretty form ends lines with ","
  std::string key_separator = ": ";

  // One line with "," and ":" and no blanks, text left as UTF-8 unless `ensure_ascii`: request
  // bodies, tokens and the JSON quoted inside messages and log lines.
  static JsonLayout tight(bool ensure_ascii = false) {
    return {.indent = -1, .sort_keys = false, .ensure_ascii = ensure_ascii, .item_separator = ",", .key_separator = ":"};
  }
};

// No final line break. In the pretty form the item separator loses its trailing blanks, so a line
// ends with "," and never with a blank.
std::string dump_json(const nlohmann::ordered_json& value, const JsonLayout& layout = {});

}  // namespace vela::utils
