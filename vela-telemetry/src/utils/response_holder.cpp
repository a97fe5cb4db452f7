/*
 * Turns a holder's JSON map or row list into text: to_json dumps whichever part is in use, and
 * to_table flattens it into rows of TableCell for format_table_with_format. Cells come from
 * to_cell, which keeps numbers as numbers and turns everything else into text through cell_text,
 * list_text and map_text; these call each other for nested lists and maps. The constructor ensures
 * the map is an object and the rows an array, so no other method checks the two containers' types.
 */
#include "utils/response_holder.hpp"

#include <algorithm>
#include <stdexcept>

#include "utils/json_writer.hpp"
#include "utils/text_format.hpp"

namespace vela::utils {
namespace {

using Json = ResponseHolder::Json;

// How a value reads inside a list or map cell: texts quoted, the rest as in a cell.
std::string cell_text(const Json& value, bool nested);

// Elements are rendered in nested mode, so texts inside get quotes: ["a", 1] gives "['a', 1]" and
// an empty list gives "[]".
std::string list_text(const Json& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + cell_text(list[i], true);
  return out + "]";
}

// Keys are always single-quoted and values rendered nested, in stored (insertion) order: {"a":
// true, "b": null} gives "{'a': True, 'b': None}".
std::string map_text(const Json& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : map.items()) {
    out += (first ? "'" : ", '") + key + "': " + cell_text(value, true);
    first = false;
  }
  return out + "}";
}

// `nested` separates a cell's own value from a value inside a list or map: at top level a text is
// bare and null is an empty cell; nested, a text is quoted and null reads "None". Floats go
// through TableCell so they read the same both ways; remaining JSON types give "".
std::string cell_text(const Json& value, bool nested) {
  switch (value.type()) {
    case Json::value_t::string:
      return nested ? "'" + value.get_ref<const std::string&>() + "'" : value.get_ref<const std::string&>();
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::null: return nested ? "None" : "";
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return TableCell(value.get<double>()).text();
    case Json::value_t::array: return list_text(value);
    case Json::value_t::object: return map_text(value);
    default: return "";
  }
}

// Numbers stay numeric cells so the table formatter receives them as numbers; every other value
// becomes its top-level text from cell_text.
TableCell to_cell(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer: return TableCell(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return TableCell(value.get<std::uint64_t>());
    case Json::value_t::number_float: return TableCell(value.get<double>());
    default: return TableCell(cell_text(value, false));
  }
}

}  // namespace

// A null argument becomes an empty container before the checks below, so only non-null values of
// the wrong kind throw.
ResponseHolder::ResponseHolder(Json map_content, Json tuple_content)
    : map_(map_content.is_null() ? Json::object() : std::move(map_content)),
      rows_(tuple_content.is_null() ? Json::array() : std::move(tuple_content)) {
  if (!map_.is_object()) throw std::invalid_argument("ResponseHolder: the map content must be a JSON object");
  if (!rows_.is_array()) throw std::invalid_argument("ResponseHolder: the row content must be a JSON array");
}

std::string ResponseHolder::to_json(bool pretty, bool sortKeys) const {
  JsonLayout layout;
  if (pretty) {
    layout.indent = 2;
    layout.sort_keys = sortKeys;
  }
  // Any map entry hides the rows completely; with both parts empty the empty rows array is dumped
  // as "[]".
  return dump_json(map_.empty() ? rows_ : map_, layout);
}

std::string ResponseHolder::to_table(const std::vector<std::string>& headers, std::string_view style) const {
  std::vector<TableRow> rows;
  // A non-empty map ignores the rows, as in to_json.
  if (!map_.empty()) {
    for (const auto& [key, value] : map_.items()) rows.push_back({TableCell(key), to_cell(value)});
  } else {
    // std::find on a vector keeps first-seen order, which a sorted set would lose.
    std::vector<std::string> columns;  // keys of object rows, first seen first
    for (const auto& row : rows_)
      if (row.is_object())
        for (const auto& [key, value] : row.items())
          if (std::find(columns.begin(), columns.end(), key) == columns.end()) columns.push_back(key);
    // Rows may mix kinds: object rows follow `columns` with missing keys as empty cells, array
    // rows give their cells by position, and any other value is a one-cell row. For example,
    // [{"a": 1}, {"b": 2}] gives columns a, b and rows [1, ""] and ["", 2].
    for (const auto& row : rows_) {
      TableRow cells;
      if (row.is_object()) {
        for (const auto& column : columns) {
          auto it = row.find(column);
          cells.push_back(it == row.end() ? TableCell("") : to_cell(*it));
        }
      } else if (row.is_array()) {
        for (const auto& cell : row) cells.push_back(to_cell(cell));
      } else {
        cells.push_back(to_cell(row));
      }
      rows.push_back(std::move(cells));
    }
  }
  return format_table_with_format(rows, headers, style);
}

}  // namespace vela::utils
