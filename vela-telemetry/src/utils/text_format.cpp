/*
 * Builds coloured status messages and renders rows of TableCell as text tables.
 * format_table_with_format picks the layout: "pretty" gives a framed table with centred cells, and
 * any other style gives a plain table with left-aligned text and right-aligned numeric columns.
 * Both layouts go through make_grid, which splits cells into lines, pads short rows with empty
 * cells, and measures each column with display_width. display_width skips colour codes and counts
 * code points, so coloured text still lines up. row_lines then expands each grid row into as many
 * physical lines as its tallest cell.
 */
#include "utils/text_format.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace vela::utils {
namespace {

// Every message ends with COLOR_RESET so the colour does not carry over into whatever is printed
// next.
std::string wrapped(const char* code, std::string_view text) {
  return std::string(code) + std::string(text) + COLOR_RESET;
}

// Shown length: code points, colour codes left out.
std::size_t display_width(std::string_view text) {
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "héllo" is six
  // bytes but has width 5.
  std::string plain = remove_colors(text);
  std::size_t n = 0;
  for (unsigned char c : plain)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Accepts an optional sign, digits with at most one point, and an optional exponent that must have
// digits. "-1.5e3", ".5" and "5." pass, while "1e", "." and "12a" fail. Blanks are not allowed
// anywhere.
bool reads_as_number(const std::string& text) {
  std::size_t i = 0, n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

// A cell's text split at its line breaks ("\r\n" counts as one).
std::vector<std::string> cell_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    // A text without a line end gives one line. A trailing "\n" adds a final empty line, so "a\n"
    // becomes two lines.
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

std::string trimmed(const std::string& text) {
  auto is_blank = [](unsigned char c) { return std::isspace(c) != 0; };
  std::size_t b = 0, e = text.size();
  while (b < e && is_blank(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_blank(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

struct Grid {
  // Each cell as its lines; a row is as tall as its tallest cell.
  std::vector<std::vector<std::vector<std::string>>> rows;
  std::vector<std::vector<std::string>> headers;
  std::vector<std::size_t> widths;
  std::vector<bool> numeric;  // every non-empty data cell of the column is a number
};

// The framed layout trims cells (and each of their lines) before centring them; the plain
// layout shows them as given and makes each column at least its title plus two blanks wide.
Grid make_grid(const std::vector<TableRow>& rows, const std::vector<std::string>& headers, bool framed) {
  Grid g;
  std::size_t columns = headers.size();
  // columns is the larger of the header count and the longest row, so short rows and a short
  // header list are padded with empty cells.
  for (const auto& r : rows) columns = std::max(columns, r.size());
  auto split = [framed](const std::string& text) {
    auto lines = cell_lines(framed ? trimmed(text) : text);
    if (framed)
      for (auto& line : lines) line = trimmed(line);
    return lines;
  };
  if (!headers.empty()) {
    for (std::size_t c = 0; c < columns; ++c) g.headers.push_back(split(c < headers.size() ? headers[c] : ""));
  }
  g.widths.assign(columns, 0);
  g.numeric.assign(columns, true);
  std::vector<bool> any(columns, false);
  for (const auto& r : rows) {
    // Each missing cell starts as one empty line so that row_lines can index cells[c] for every
    // column.
    std::vector<std::vector<std::string>> cells(columns, std::vector<std::string>{""});
    for (std::size_t c = 0; c < r.size(); ++c) {
      cells[c] = split(r[c].text());
      // An empty cell neither marks the column as used nor clears its numeric flag, so one blank
      // in a column of numbers keeps that column right-aligned.
      if (r[c].text().empty()) continue;
      any[c] = true;
      if (!r[c].numeric()) g.numeric[c] = false;
    }
    g.rows.push_back(std::move(cells));
  }
  auto widest = [](const std::vector<std::string>& lines) {
    std::size_t w = 0;
    for (const auto& line : lines) w = std::max(w, display_width(line));
    return w;
  };
  for (std::size_t c = 0; c < columns; ++c) {
    // A column whose data cells are all empty is not treated as numeric.
    if (!any[c]) g.numeric[c] = false;
    // In the plain layout a title "id" makes the starting width 4, while the framed layout starts
    // at 2; data cells can only widen the column further.
    if (!g.headers.empty()) g.widths[c] = widest(g.headers[c]) + (framed ? 0 : 2);
    for (const auto& r : g.rows) g.widths[c] = std::max(g.widths[c], widest(r[c]));
  }
  return g;
}

// The physical lines of one table row: `line_of(cell lines, column, line index)` renders a piece.
template <typename Piece>
std::vector<std::string> row_lines(const Grid& g, const std::vector<std::vector<std::string>>& cells,
                                   const std::string& start, const std::string& between, const std::string& end,
                                   Piece piece) {
  std::size_t height = 1;
  for (const auto& cell : cells) height = std::max(height, cell.size());
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < height; ++i) {
    std::string line = start;
    for (std::size_t c = 0; c < g.widths.size(); ++c) {
      if (c) line += between;
      // A cell with fewer lines than the row's height is padded with empty lines at its bottom.
      line += piece(i < cells[c].size() ? cells[c][i] : std::string(), c);
    }
    lines.push_back(line + end);
  }
  return lines;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  // Lines are joined by "\n" with none after the last one, and no lines at all give an empty text.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string pretty_table(const Grid& g) {
  // With no columns, the framed layout returns an empty text rather than a bare frame.
  if (g.widths.empty()) return "";
  std::string frame = "+";
  // Each column is two wider than its content, one blank on each side. Widths 3 and 5 give
  // "+-----+-------+".
  for (auto w : g.widths) frame += std::string(w + 2, '-') + "+";
  auto centred = [&g](const std::string& text, std::size_t c) {
    // spare cannot underflow, because widths[c] is at least the widest line of every cell in the
    // column. For width 5 and "ab", spare is 3 and left is 1, which renders as two blanks, "ab",
    // then three blanks.
    std::size_t spare = g.widths[c] - display_width(text);
    std::size_t left = spare / 2;  // an odd leftover blank goes to the right
    return " " + std::string(left, ' ') + text + std::string(spare - left, ' ') + " ";
  };
  std::vector<std::string> lines = {frame};
  auto add = [&](const std::vector<std::vector<std::string>>& cells) {
    for (auto& line : row_lines(g, cells, "|", "|", "|", centred)) lines.push_back(std::move(line));
  };
  if (!g.headers.empty()) {
    add(g.headers);
    lines.push_back(frame);
  }
  for (const auto& r : g.rows) add(r);
  lines.push_back(frame);
  return joined_lines(lines);
}

std::string plain_table(const Grid& g) {
  auto aligned = [&g](const std::string& cell, std::size_t c) {
    // Numeric columns are padded on the left, so their values right-align; all other columns are
    // padded on the right.
    std::string pad(g.widths[c] - display_width(cell), ' ');
    return g.numeric[c] ? pad + cell : cell + pad;
  };
  std::vector<std::string> lines;
  auto add = [&](const std::vector<std::vector<std::string>>& cells) {
    for (auto& line : row_lines(g, cells, "", "  ", "", aligned)) lines.push_back(std::move(line));
  };
  if (!g.headers.empty()) {
    add(g.headers);
    std::string dashes;
    // The underline under the titles follows each column's width, separated by the same two blanks
    // as the cells.
    for (std::size_t c = 0; c < g.widths.size(); ++c) dashes += (c ? "  " : "") + std::string(g.widths[c], '-');
    lines.push_back(dashes);
  }
  for (const auto& r : g.rows) add(r);
  return joined_lines(lines);
}

}  // namespace

std::string success_message(std::string_view text) { return wrapped(COLOR_SUCCESS, text); }
std::string fail_message(std::string_view text) { return wrapped(COLOR_FAIL, text); }
std::string header_message(std::string_view text) { return wrapped(COLOR_HEADER, text); }
std::string bold_message(std::string_view text) { return wrapped(COLOR_BOLD, text); }

std::string remove_colors(std::string_view text) {
  std::string out(text);
  // Returns early when there is no ESC byte, which skips the scans below.
  if (text.find('\033') == std::string_view::npos) return out;  // every code starts with ESC
  for (const char* code :
       {COLOR_HEADER, COLOR_SUCCESS, COLOR_WARNING, COLOR_FAIL, COLOR_RESET, COLOR_BOLD, COLOR_UNDERLINE}) {
    std::string_view c(code);
    // After an erase, the search resumes at the same position, so back-to-back copies of a code
    // are all removed.
    for (std::size_t pos = out.find(c); pos != std::string::npos; pos = out.find(c, pos)) out.erase(pos, c.size());
  }
  return out;
}

// 1.5 -> "1.5", 2.0 -> "2.0": as a number is usually written, shortest exact form.
TableCell::TableCell(double number) : numeric_(true) {
  char buf[64];
  // With no format given, std::to_chars writes the shortest text that reads back as the same
  // double; std::to_string is used only if that fails.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
  text_ = ec == std::errc() ? std::string(buf, end) : std::to_string(number);
  // A whole number such as 2 prints as "2", so ".0" is appended; "1e+20" already has an exponent
  // and stays as it is. Infinities and NaN get nothing appended.
  if (std::isfinite(number) && text_.find_first_of(".e") == std::string::npos) text_ += ".0";
  if (!std::isfinite(number)) numeric_ = false;
}

// A cell that was not built from a finite double counts as numeric only when its text passes
// reads_as_number, so "inf" and "nan" never do.
bool TableCell::numeric() const { return numeric_ || reads_as_number(text_); }

std::string format_table(const std::vector<TableRow>& rows, const std::vector<std::string>& headers) {
  return format_table_with_format(rows, headers, "pretty");
}

std::string format_table_with_format(const std::vector<TableRow>& rows, const std::vector<std::string>& headers,
                                     std::string_view style) {
  // Only the exact style "pretty" selects the framed layout; any other text, including an unknown
  // style, gives the plain layout.
  const bool framed = style == "pretty";
  Grid g = make_grid(rows, headers, framed);
  return framed ? pretty_table(g) : plain_table(g);
}

}  // namespace vela::utils
