#pragma once
// Terminal colours for status words and the boxed text tables the diagnostics print.
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vela::utils {

inline constexpr const char* COLOR_HEADER = "\033[95m";
inline constexpr const char* COLOR_SUCCESS = "\033[92m";
inline constexpr const char* COLOR_WARNING = "\033[93m";
inline constexpr const char* COLOR_FAIL = "\033[91m";
inline constexpr const char* COLOR_RESET = "\033[0m";
inline constexpr const char* COLOR_BOLD = "\033[1m";
inline constexpr const char* COLOR_UNDERLINE = "\033[4m";

// The text wrapped in its colour code and the reset code.
std::string success_message(std::string_view text);
std::string fail_message(std::string_view text);
std::string header_message(std::string_view text);
std::string bold_message(std::string_view text);
// The text with every colour code above removed.
std::string remove_colors(std::string_view text);

// One table cell: a text, or a number shown as written (plain tables right-align numbers).
class TableCell {
 public:
  TableCell(std::string text) : text_(std::move(text)) {}
  TableCell(std::string_view text) : text_(text) {}
  TableCell(const char* text) : text_(text ? text : "") {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  TableCell(T number) : text_(std::to_string(number)), numeric_(true) {}
  TableCell(double number);
  TableCell(bool value) : text_(value ? "True" : "False") {}

  const std::string& text() const { return text_; }
  // A number, or a text that reads as one ("12", "-3.5", "1e6").
  bool numeric() const;

 private:
  std::string text_;
  bool numeric_ = false;
};
using TableRow = std::vector<TableCell>;

// The boxed layout ("pretty"): frame lines of "+" and "-", cells trimmed and centred between "|".
// Column widths ignore colour codes, so coloured status words line up with plain ones. A cell
// with line breaks spans several lines. No line end after the closing frame line. Rows shorter
// than the others get empty cells.
std::string format_table(const std::vector<TableRow>& rows, const std::vector<std::string>& headers);
// The same with a style name: "pretty" is the boxed layout; any other name the plain layout
// (titles, a run of "-" under each column, rows; two blanks between columns; numbers right-aligned;
// a column at least its title plus two wide).
std::string format_table_with_format(const std::vector<TableRow>& rows, const std::vector<std::string>& headers,
                                     std::string_view style);

}  // namespace vela::utils
