#include "utils/text_format.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace vela::utils {
namespace {

std::string wrapped(const char* code, std::string_view text) {
  return std::string(code) + std::string(text) + COLOR_RESET;
}

// Shown length: code points, colour codes left out.
std::size_t display_width(std::string_view text) {
  std::string plain = remove_colors(text);
  std::size_t n = 0;
  for (unsigned char c : plain)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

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

struct Grid {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> headers;
  std::vector<std::size_t> widths;
  std::vector<bool> numeric;  // every non-empty data cell of the column is a number
};

Grid make_grid(const std::vector<TableRow>& rows, const std::vector<std::string>& headers) {
  Grid g;
  std::size_t columns = headers.size();
  for (const auto& r : rows) columns = std::max(columns, r.size());
  g.headers = headers;
  g.headers.resize(headers.empty() ? 0 : columns);
  g.widths.assign(columns, 0);
  g.numeric.assign(columns, true);
  std::vector<bool> any(columns, false);
  for (const auto& r : rows) {
    std::vector<std::string> cells(columns);
    for (std::size_t c = 0; c < r.size(); ++c) {
      cells[c] = r[c].text();
      if (cells[c].empty()) continue;
      any[c] = true;
      if (!r[c].numeric()) g.numeric[c] = false;
    }
    g.rows.push_back(std::move(cells));
  }
  for (std::size_t c = 0; c < columns; ++c) {
    if (!any[c]) g.numeric[c] = false;
    if (!g.headers.empty()) g.widths[c] = display_width(g.headers[c]);
    for (const auto& r : g.rows) g.widths[c] = std::max(g.widths[c], display_width(r[c]));
  }
  return g;
}

std::string pretty_table(const Grid& g) {
  if (g.widths.empty()) return "";
  std::string frame = "+";
  for (auto w : g.widths) frame += std::string(w + 2, '-') + "+";
  auto row_line = [&g](const std::vector<std::string>& cells) {
    std::string line = "|";
    for (std::size_t c = 0; c < g.widths.size(); ++c) {
      std::size_t spare = g.widths[c] - display_width(cells[c]);
      std::size_t left = spare / 2;  // an odd leftover blank goes to the right
      line += " " + std::string(left, ' ') + cells[c] + std::string(spare - left, ' ') + " |";
    }
    return line;
  };
  std::string out = frame + "\n";
  if (!g.headers.empty()) out += row_line(g.headers) + "\n" + frame + "\n";
  for (const auto& r : g.rows) out += row_line(r) + "\n";
  out += frame;
  return out;
}

std::string plain_table(const Grid& g) {
  auto aligned = [&g](const std::string& cell, std::size_t c) {
    std::string pad(g.widths[c] - display_width(cell), ' ');
    return g.numeric[c] ? pad + cell : cell + pad;
  };
  auto row_line = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t c = 0; c < g.widths.size(); ++c) line += (c ? "  " : "") + aligned(cells[c], c);
    return line;
  };
  std::vector<std::string> lines;
  if (!g.headers.empty()) {
    lines.push_back(row_line(g.headers));
    std::string dashes;
    for (std::size_t c = 0; c < g.widths.size(); ++c) dashes += (c ? "  " : "") + std::string(g.widths[c], '-');
    lines.push_back(dashes);
  }
  for (const auto& r : g.rows) lines.push_back(row_line(r));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

std::string success_message(std::string_view text) { return wrapped(COLOR_SUCCESS, text); }
std::string fail_message(std::string_view text) { return wrapped(COLOR_FAIL, text); }
std::string header_message(std::string_view text) { return wrapped(COLOR_HEADER, text); }
std::string bold_message(std::string_view text) { return wrapped(COLOR_BOLD, text); }

std::string remove_colors(std::string_view text) {
  std::string out(text);
  for (const char* code :
       {COLOR_HEADER, COLOR_SUCCESS, COLOR_WARNING, COLOR_FAIL, COLOR_RESET, COLOR_BOLD, COLOR_UNDERLINE}) {
    std::string_view c(code);
    for (std::size_t pos = out.find(c); pos != std::string::npos; pos = out.find(c, pos)) out.erase(pos, c.size());
  }
  return out;
}

// 1.5 -> "1.5", 2.0 -> "2.0": as a number is usually written, shortest exact form.
TableCell::TableCell(double number) : numeric_(true) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
  text_ = ec == std::errc() ? std::string(buf, end) : std::to_string(number);
  if (std::isfinite(number) && text_.find_first_of(".e") == std::string::npos) text_ += ".0";
  if (!std::isfinite(number)) numeric_ = false;
}

bool TableCell::numeric() const { return numeric_ || reads_as_number(text_); }

std::string format_table(const std::vector<TableRow>& rows, const std::vector<std::string>& headers) {
  return format_table_with_format(rows, headers, "pretty");
}

std::string format_table_with_format(const std::vector<TableRow>& rows, const std::vector<std::string>& headers,
                                     std::string_view style) {
  Grid g = make_grid(rows, headers);
  return style == "pretty" ? pretty_table(g) : plain_table(g);
}

}  // namespace vela::utils
