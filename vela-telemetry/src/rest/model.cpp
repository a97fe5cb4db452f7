/*
 * Converts model values between JSON and C++. Dates and date-times are parsed from ISO-style text
 * and written back in ISO form. Model turns its attribute table into a dictionary or a request
 * body. Codec specializations decode JSON into text, integers, doubles, booleans, dates and
 * date-times. Failed conversions throw ApiException with status 0. The policy in DecodeContext
 * decides how strict text decoding is and how date errors are worded.
 */
#include "rest/model.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace vela::rest {
namespace {

using utils::trim;

ApiException conversion_failure(const Json& j, std::string_view type) {
  // Strings appear raw and other values as compact JSON, so the string "abc" decoded as "int"
  // gives "Failed to parse `abc` as int".
  std::string text = j.is_string() ? j.get<std::string>() : utils::dump_json(j, utils::JsonLayout::tight());
  return ApiException(0, fmt::format("Failed to parse `{}` as {}", text, type));
}

// Reads exactly `digits` decimal digits at pos.
bool read_number(std::string_view s, std::size_t& pos, int digits, int& out) {
  if (pos + digits > s.size()) return false;
  out = 0;
  for (int i = 0; i < digits; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += digits;
  return true;
}

bool valid_date(const Date& d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1) return false;
  // 2024 and 2000 are leap years but 1900 is not, so 2024-02-29 passes and 1900-02-29 fails.
  bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
  int max_day = kDays[d.month - 1] + (d.month == 2 && leap ? 1 : 0);
  return d.day <= max_day;
}

// Only zero-padded YYYY-MM-DD is accepted: "2024-3-05" fails because '-' is not the month's second
// digit.
bool parse_date_part(std::string_view s, std::size_t& pos, Date& d) {
  if (!read_number(s, pos, 4, d.year)) return false;
  if (pos >= s.size() || s[pos] != '-') return false;
  ++pos;
  if (!read_number(s, pos, 2, d.month)) return false;
  if (pos >= s.size() || s[pos] != '-') return false;
  ++pos;
  if (!read_number(s, pos, 2, d.day)) return false;
  return valid_date(d);
}

std::string offset_text(int minutes) {
  char sign = minutes < 0 ? '-' : '+';
  // The sign is taken before abs, so -90 gives "-01:30" and 330 gives "+05:30".
  int m = std::abs(minutes);
  return fmt::format("{}{:02d}:{:02d}", sign, m / 60, m % 60);
}

}  // namespace

std::string Date::isoformat() const { return fmt::format("{:04d}-{:02d}-{:02d}", year, month, day); }

std::optional<Date> Date::parse(std::string_view text) {
  // A date-time text names its date too.
  if (auto dt = DateTime::parse(text)) return dt->date;
  return std::nullopt;
}

std::string DateTime::isoformat() const {
  std::string out = fmt::format("{}T{:02d}:{:02d}:{:02d}", date.isoformat(), hour, minute, second);
  // Zero microseconds are left out, so no ".000000" appears. A time without an offset gets no
  // suffix.
  if (microsecond != 0) out += fmt::format(".{:06d}", microsecond);
  if (utc_offset_minutes) out += offset_text(*utc_offset_minutes);
  return out;
}

// After trimming, the date is read first. Then comes an optional 'T', 't' or space with HH:MM, an
// optional :SS with a fraction after '.' or ',', and an optional 'Z' or a signed offset. Parts
// that are absent keep their values from a default DateTime.
std::optional<DateTime> DateTime::parse(std::string_view raw) {
  std::string text = trim(raw);
  std::string_view s = text;
  DateTime dt;
  std::size_t pos = 0;
  if (!parse_date_part(s, pos, dt.date)) return std::nullopt;
  if (pos == s.size()) return dt;
  if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
  ++pos;
  if (!read_number(s, pos, 2, dt.hour) || dt.hour > 23) return std::nullopt;
  if (pos >= s.size() || s[pos] != ':') return std::nullopt;
  ++pos;
  if (!read_number(s, pos, 2, dt.minute) || dt.minute > 59) return std::nullopt;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!read_number(s, pos, 2, dt.second) || dt.second > 59) return std::nullopt;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      std::string fraction;
      while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) fraction += s[pos++];
      if (fraction.empty()) return std::nullopt;
      // The fraction is padded or cut to six digits: ".5" gives 500000 and ".1234567" gives
      // 123456.
      fraction = (fraction + "000000").substr(0, 6);
      dt.microsecond = std::stoi(fraction);
    }
  }
  if (pos == s.size()) return dt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    dt.utc_offset_minutes = 0;
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int hours = 0, minutes = 0;
    if (!read_number(s, pos, 2, hours)) return std::nullopt;
    // The colon is optional, so "+0530" and "+05:30" both give 330. "+05" alone gives 300, because
    // minutes are read only if characters remain.
    if (pos < s.size() && s[pos] == ':') ++pos;
    if (pos < s.size() && !read_number(s, pos, 2, minutes)) return std::nullopt;
    if (hours > 23 || minutes > 59) return std::nullopt;
    dt.utc_offset_minutes = sign * (hours * 60 + minutes);
  }
  // Text after the offset, or a character that is neither 'Z' nor a sign, rejects the whole text.
  if (pos != s.size()) return std::nullopt;
  return dt;
}

std::vector<std::pair<std::string, std::string>> Model::swagger_types() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : attributes()) out.emplace_back(a.name, a.type);
  return out;
}

std::vector<std::pair<std::string, std::string>> Model::attribute_map() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : attributes()) out.emplace_back(a.name, a.json_key);
  return out;
}

// Keys are attribute names, and absent values become null so that every attribute appears.
// to_json_body instead keys by JSON name and leaves absent values out.
Json Model::to_dict() const {
  Json out = Json::object();
  const auto& attrs = attributes();
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    auto v = attribute_value(i, KeyStyle::AttributeName);
    out[attrs[i].name] = v ? *v : Json(nullptr);
  }
  return out;
}

std::string Model::to_str() const {
  return utils::dump_json(to_dict(), {.indent = 1, .ensure_ascii = false});
}

Json Model::to_json_body() const {
  Json out = Json::object();
  const auto& attrs = attributes();
  for (std::size_t i = 0; i < attrs.size(); ++i)
    if (auto v = attribute_value(i, KeyStyle::JsonKey)) out[attrs[i].json_key] = *v;
  return out;
}

bool Model::operator==(const Model& other) const {
  return model_name() == other.model_name() && to_dict() == other.to_dict();
}

// Only required attributes may not be absent. Length is checked only for present values with a
// maximum set, so a length equal to the maximum passes.
void check_attribute(const AttributeInfo& info, bool present, std::size_t length) {
  if (info.required && !present)
    throw ValidationError(fmt::format("Invalid value for `{}`, must not be null", info.name));
  if (present && info.max_length && length > *info.max_length)
    throw ValidationError(fmt::format("Invalid value for `{}`, length must be less than or equal to `{}`",
                                      info.name, *info.max_length));
}

// Strips one container level: "list[str]" gives "str" and "dict(str, int)" gives "int". Other text
// comes back unchanged.
std::string_view inner_type(std::string_view type) {
  if (type.starts_with("list[") && type.ends_with("]")) return type.substr(5, type.size() - 6);
  if (type.starts_with("dict(") && type.ends_with(")")) {
    auto comma = type.find(", ");
    if (comma != std::string_view::npos) return type.substr(comma + 2, type.size() - comma - 3);
  }
  return type;
}

std::string Codec<std::string>::from_json(const Json& j, const DecodeContext& ctx, std::string_view type) {
  if (j.is_string()) return j.get<std::string>();
  // Arrays and objects have no text form of their own; numbers and booleans do, where allowed.
  if (j.is_structured() || j.is_null() || ctx.policy->strict_text)
    throw ApiException(0, fmt::format("Invalid type: expected {}, got {}", type, j.type_name()));
  return utils::dump_json(j, utils::JsonLayout::tight());
}

std::int64_t Codec<std::int64_t>::from_json(const Json& j, const DecodeContext&, std::string_view type) {
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (j.is_number_float()) {
    double d = j.get<double>();
    // Finite floats below about 9.2e18 in magnitude are truncated toward zero: 3.9 gives 3 and
    // -3.9 gives -3. Other floats fall through to the failure.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  if (j.is_string()) {
    std::string t = trim(j.get<std::string>());
    std::int64_t v = 0;
    // A leading '+' is skipped by hand, and all of the trimmed text must be read: " +42 " gives
    // 42, while "42x" and "+" fail.
    const char* first = t.data() + (t.starts_with('+') ? 1 : 0);
    auto [end, ec] = std::from_chars(first, t.data() + t.size(), v);
    if (ec == std::errc() && end == t.data() + t.size() && first != end) return v;
  }
  throw conversion_failure(j, type);
}

double Codec<double>::from_json(const Json& j, const DecodeContext&, std::string_view type) {
  if (j.is_number()) return j.get<double>();
  if (j.is_boolean()) return j.get<bool>() ? 1.0 : 0.0;
  if (j.is_string()) {
    std::string t = trim(j.get<std::string>());
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // strtod must read the whole trimmed text, so "1.5e3" gives 1500 while "1.5kg" and "" fail.
    if (!t.empty() && end == t.c_str() + t.size()) return v;
  }
  throw conversion_failure(j, type);
}

bool Codec<bool>::from_json(const Json& j, const DecodeContext&, std::string_view) {
  // Truthiness: false, 0, "" and empty containers are false.
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number()) return j.get<double>() != 0.0;
  if (j.is_string()) return !j.get<std::string>().empty();
  if (j.is_array() || j.is_object()) return !j.empty();
  // null, and any kind not handled above, decodes as false instead of failing.
  return false;
}

Date Codec<Date>::from_json(const Json& j, const DecodeContext& ctx, std::string_view) {
  if (j.is_string())
    if (auto d = Date::parse(j.get<std::string>())) return *d;
  // A value that is not a string, or a string that does not parse, appears in the message as it
  // came; the number 20240101 shows as `20240101`.
  std::string text = j.is_string() ? j.get<std::string>() : utils::dump_json(j, utils::JsonLayout::tight());
  throw ApiException(0, fmt::format("Failed to parse `{}` {} date object", text, ctx.policy->date_parse_verb));
}

DateTime Codec<DateTime>::from_json(const Json& j, const DecodeContext& ctx, std::string_view) {
  if (j.is_string())
    if (auto d = DateTime::parse(j.get<std::string>())) return *d;
  std::string text = j.is_string() ? j.get<std::string>() : utils::dump_json(j, utils::JsonLayout::tight());
  throw ApiException(0, fmt::format("Failed to parse `{}` {} datetime object", text,
                                    ctx.policy->date_parse_verb));
}

}  // namespace vela::rest
