#include "utils/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>
#include "utils/utf8.hpp"

namespace vela::utils {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

void append_unit(std::string& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

void append_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // Runs of characters written as they are go in one piece: values such as record payloads
    // are megabytes of them.
    std::size_t plain = i;
    // The scan stops at every control byte, DEL, quote, backslash and byte of 0x80 or above, so
    // non-ASCII text is always decoded by next_code_point even when ensure_ascii is off.
    while (plain < text.size()) {
      const auto p = static_cast<unsigned char>(text[plain]);
      if (p < 0x20 || p >= 0x7F || p == '"' || p == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(text.data() + i, plain - i);
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    // An ASCII byte that reaches this point is a quote, a backslash, a control character or DEL.
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        default: break;
      }
      if (c < 0x20 || (ensure_ascii && c == 0x7F)) append_unit(out, c);
      else out += static_cast<char>(c);
      continue;
    }
    // The loop relies on next_code_point moving i past the bytes it read, or it would never end.
    const char32_t cp = next_code_point(text, i);
    if (!ensure_ascii) {
      append_utf8(out, cp);
    } else if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      append_unit(out, static_cast<unsigned>(0xD800 + (v >> 10)));
      append_unit(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
      append_unit(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

// Shortest round-trip digits from to_chars, laid out the way Python's float repr lays them out.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  // With no precision given, scientific to_chars yields the shortest digits that read back to the
  // same double, e.g. 1234500.0 becomes "1.2345e+06".
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));  // "-1.2345e+06"
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char ch : mantissa)
    if (ch != '.') digits += ch;

  // The exponent decides the form: 0.00001 (exponent -5) gives "1e-05", and 1e16 gives "1e+16".
  // Exponents under 10 are padded to two digits.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return;
  }
  // Examples: 0.001234 (digits "1234", exponent -3, point -2) gives "0.001234"; 1234500.0 (digits
  // "12345", point 7) gives "1234500.0"; 12.5 (digits "125", point 2) gives "12.5".
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

// Walks the document with an explicit stack, so nesting depth is bounded by memory, not by the
// call stack (documents come from files and peers).
class Writer {
 public:
  Writer(const JsonLayout& layout, std::string& out) : layout_(layout), out_(out) {
    // Only the pretty form uses line_end_. Stripping its trailing blanks makes each line end with
    // "," rather than ", ".
    line_end_ = layout.item_separator;
    while (!line_end_.empty() && (line_end_.back() == ' ' || line_end_.back() == '\t')) line_end_.pop_back();
  }

  void write(const Json& root) {
    open(root, 0);
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      // Objects count their member list, which may be sorted; arrays count the node itself.
      const std::size_t size = frame.members ? frame.members->size() : frame.node->size();
      // Once every item is written, the closing bracket goes on its own line at the container's
      // depth in the pretty form.
      if (frame.next == size) {
        if (pretty()) new_line(frame.depth);
        out_ += frame.members ? '}' : ']';
        stack_.pop_back();
        continue;
      }
      const std::size_t index = frame.next++;
      const int depth = frame.depth;
      item_start(index, depth);
      const Json* item = nullptr;
      if (frame.members) {
        const auto* member = (*frame.members)[index];
        append_string(out_, member->first, layout_.ensure_ascii);
        out_ += layout_.key_separator;
        item = &member->second;
      } else {
        item = &(*frame.node)[index];
      }
      open(*item, depth + 1);  // may grow the stack: `frame` is not used past this point
    }
  }

 private:
  using Member = std::pair<const std::string, Json>;
  struct Frame {
    const Json* node;
    // Pointers into the value's own members. They stay usable only while the value is unchanged
    // during write.
    std::optional<std::vector<const Member*>> members;  // set for objects, in output order
    std::size_t next = 0;
    int depth = 0;
  };

  bool pretty() const { return layout_.indent >= 0; }

  // Before the item at `index` of a container at `depth`.
  void item_start(std::size_t index, int depth) {
    // A separator comes before every item except the first. In the pretty form, items sit one
    // level deeper than their container.
    if (index > 0) out_ += pretty() ? line_end_ : layout_.item_separator;
    if (pretty()) new_line(depth + 1);
  }
  void new_line(int depth) {
    out_ += '\n';
    // An indent of 0 still breaks lines, but adds no blanks.
    out_.append(static_cast<std::size_t>(layout_.indent) * static_cast<std::size_t>(depth), ' ');
  }

  // Writes a scalar or an empty container whole; opens a non-empty container on the stack.
  void open(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::object: {
        if (value.empty()) {
          out_ += "{}";
          return;
        }
        std::vector<const Member*> members;
        members.reserve(value.size());
        for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
        // Byte order of UTF-8 is code point order, which is how the reference sorts.
        if (layout_.sort_keys)
          std::stable_sort(members.begin(), members.end(),
                           [](const Member* a, const Member* b) { return a->first < b->first; });
        out_ += '{';
        // The frame records the container's depth; its items are written at depth + 1.
        stack_.push_back(Frame{&value, std::move(members), 0, depth});
        return;
      }
      case Json::value_t::array:
        if (value.empty()) {
          out_ += "[]";
          return;
        }
        out_ += '[';
        stack_.push_back(Frame{&value, std::nullopt, 0, depth});
        return;
      case Json::value_t::string:
        append_string(out_, value.get_ref<const std::string&>(), layout_.ensure_ascii);
        return;
      case Json::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; return;
      case Json::value_t::number_integer: out_ += std::to_string(value.get<std::int64_t>()); return;
      case Json::value_t::number_unsigned: out_ += std::to_string(value.get<std::uint64_t>()); return;
      case Json::value_t::number_float: append_double(out_, value.get<double>()); return;
      // Binary values are written in place, with no frame, so they never grow the stack.
      case Json::value_t::binary: write_bytes(value.get_binary(), depth); return;
      case Json::value_t::null:
      case Json::value_t::discarded: out_ += "null"; return;
    }
  }

  // Binary values have no JSON form of their own: written as an array of byte values.
  void write_bytes(const Json::binary_t& bytes, int depth) {
    if (bytes.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      item_start(i, depth);
      // Each byte is printed as a decimal number from 0 to 255.
      out_ += std::to_string(static_cast<unsigned>(bytes[i]));
    }
    if (pretty()) new_line(depth);
    out_ += ']';
  }

  const JsonLayout& layout_;
  std::string& out_;
  std::string line_end_;
  std::vector<Frame> stack_;
};

}  // namespace

// The match is exact and case-sensitive, so "JSON" gives nullopt.
std::optional<OutputFormat> parse_output_format(std::string_view text) {
  if (text == "table") return OutputFormat::table;
  if (text == "json") return OutputFormat::json;
  return std::nullopt;
}

std::string_view output_format_name(OutputFormat format) {
  // Every value other than json is named "table".
  return format == OutputFormat::json ? "json" : "table";
}

std::string dump_json(const nlohmann::ordered_json& value, const JsonLayout& layout) {
  std::string out;
  // The Writer keeps references to layout and out, so it lives only for this statement.
  Writer(layout, out).write(value);
  return out;
}

}  // namespace vela::utils
