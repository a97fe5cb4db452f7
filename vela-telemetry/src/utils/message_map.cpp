/*
 * Turns any protocol-buffer message into an ordered JSON object through its descriptor and
 * reflection. message_value walks the fields in number order and hands each to single_value,
 * repeated_value or map_value. Those functions call back into message_value for nested messages
 * and pass include_defaults down unchanged. Scalars take type-specific forms: 64-bit integers
 * become decimal strings, non-finite floating values become the texts "NaN", "Infinity" or
 * "-Infinity", bytes become base64, and enumerations appear by name when the number has one.
 */
#include "utils/base64.hpp"
#include "utils/message_map.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace vela::utils {
namespace {

namespace pb = google::protobuf;
using Json = nlohmann::ordered_json;

Json non_finite(double value) {
  // Only called for non-finite values: NaN is tested first, and otherwise the sign picks between
  // the two infinities.
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "Infinity" : "-Infinity";
}

// A float as the shortest text that reads back to the same 32-bit value (0.1f is 0.1, not
// 0.10000000149011612), carried as the double of that text.
Json float_value(float value) {
  if (!std::isfinite(value)) return non_finite(value);
  char buffer[32];
  // to_chars on a float with no format gives the shortest text that reads back to the same float.
  // That text is then parsed as a double, so 0.1f becomes the double 0.1. Thirty-two characters
  // hold any such text.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  double shortest = 0;
  std::from_chars(buffer, end, shortest);
  (void)ec;
  return shortest;
}

Json message_value(const pb::Message& message, bool include_defaults);

Json enum_value(const pb::EnumDescriptor* type, int number) {
  // A number with no named value in the enumeration is kept as a plain JSON number.
  if (const pb::EnumValueDescriptor* value = type->FindValueByNumber(number)) return value->name();
  return number;
}

Json single_value(const pb::Message& m, const pb::FieldDescriptor* f, bool include_defaults) {
  const pb::Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(m, f);
    case pb::FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(m, f);
    // 64-bit values are written as strings, because JSON numbers read as doubles lose precision
    // above 2^53.
    case pb::FieldDescriptor::CPPTYPE_INT64: return std::to_string(r->GetInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_FLOAT: return float_value(r->GetFloat(m, f));
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
      double v = r->GetDouble(m, f);
      return std::isfinite(v) ? Json(v) : non_finite(v);
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(m, f);
    case pb::FieldDescriptor::CPPTYPE_ENUM: return enum_value(f->enum_type(), r->GetEnumValue(m, f));
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string text = r->GetString(m, f);
      // GetString returns the raw content for both string and bytes fields; only TYPE_BYTES is
      // base64-encoded.
      return f->type() == pb::FieldDescriptor::TYPE_BYTES ? Json(base64_encode(text)) : Json(text);
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: return message_value(r->GetMessage(m, f), include_defaults);
  }
  return nullptr;
}

// Mirrors single_value case by case, but reads element `index` of a repeated field.
Json repeated_value(const pb::Message& m, const pb::FieldDescriptor* f, int index, bool include_defaults) {
  const pb::Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: return r->GetRepeatedInt32(m, f, index);
    case pb::FieldDescriptor::CPPTYPE_UINT32: return r->GetRepeatedUInt32(m, f, index);
    case pb::FieldDescriptor::CPPTYPE_INT64: return std::to_string(r->GetRepeatedInt64(m, f, index));
    case pb::FieldDescriptor::CPPTYPE_UINT64: return std::to_string(r->GetRepeatedUInt64(m, f, index));
    case pb::FieldDescriptor::CPPTYPE_FLOAT: return float_value(r->GetRepeatedFloat(m, f, index));
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
      double v = r->GetRepeatedDouble(m, f, index);
      return std::isfinite(v) ? Json(v) : non_finite(v);
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL: return r->GetRepeatedBool(m, f, index);
    case pb::FieldDescriptor::CPPTYPE_ENUM: return enum_value(f->enum_type(), r->GetRepeatedEnumValue(m, f, index));
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string text = r->GetRepeatedString(m, f, index);
      return f->type() == pb::FieldDescriptor::TYPE_BYTES ? Json(base64_encode(text)) : Json(text);
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return message_value(r->GetRepeatedMessage(m, f, index), include_defaults);
  }
  return nullptr;
}

// Map keys are texts in JSON; entries are ordered by key (numerically for integer keys) so the
// output does not depend on the map's internal order.
Json map_value(const pb::Message& m, const pb::FieldDescriptor* f, bool include_defaults) {
  const pb::Reflection* r = m.GetReflection();
  // Each map entry is a message with a key field and a value field; both are read by reflection.
  const pb::FieldDescriptor* key_field = f->message_type()->map_key();
  const pb::FieldDescriptor* value_field = f->message_type()->map_value();
  struct Entry {
    std::string key;
    // Numeric sort key for integer and bool map keys. It stays 0 for string keys, which sort by
    // `key` instead.
    long double order = 0;
    Json value;
  };
  std::vector<Entry> entries;
  const int size = r->FieldSize(m, f);
  for (int i = 0; i < size; ++i) {
    const pb::Message& entry = r->GetRepeatedMessage(m, f, i);
    const pb::Reflection* er = entry.GetReflection();
    Entry e;
    switch (key_field->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32: e.order = er->GetInt32(entry, key_field); break;
      case pb::FieldDescriptor::CPPTYPE_INT64: e.order = static_cast<long double>(er->GetInt64(entry, key_field)); break;
      case pb::FieldDescriptor::CPPTYPE_UINT32: e.order = er->GetUInt32(entry, key_field); break;
      case pb::FieldDescriptor::CPPTYPE_UINT64: e.order = static_cast<long double>(er->GetUInt64(entry, key_field)); break;
      case pb::FieldDescriptor::CPPTYPE_BOOL: e.order = er->GetBool(entry, key_field); break;
      default: e.key = er->GetString(entry, key_field); break;
    }
    // Bool keys become "true" or "false". Integer keys take their text from single_value: 64-bit
    // keys arrive as strings already, and 32-bit ones are dumped, so int32 -5 becomes "-5".
    if (key_field->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL) e.key = e.order != 0 ? "true" : "false";
    else if (key_field->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) {
      Json key = single_value(entry, key_field, include_defaults);
      e.key = key.is_string() ? key.get<std::string>() : key.dump();
    }
    e.value = single_value(entry, value_field, include_defaults);
    entries.push_back(std::move(e));
  }
  const bool text_keys = key_field->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING;
  // Integer keys sort by value, so 2 comes before 10, where text order would put "10" first. The
  // stable sort keeps entries with equal order in reflection order.
  std::stable_sort(entries.begin(), entries.end(), [text_keys](const Entry& a, const Entry& b) {
    return text_keys ? a.key < b.key : a.order < b.order;
  });
  Json out = Json::object();
  // Room first: growing an object copies its entries (their keys are const, so they cannot move).
  out.get_ref<Json::object_t&>().reserve(entries.size());
  // Map keys are distinct, so each assignment adds a new member in sorted order.
  for (auto& e : entries) out[e.key] = std::move(e.value);
  return out;
}

Json message_value(const pb::Message& message, bool include_defaults) {
  const pb::Descriptor* d = message.GetDescriptor();
  const pb::Reflection* r = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // Descriptor order is declaration order; the sort below puts fields in field-number order
  // instead.
  for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
  std::sort(fields.begin(), fields.end(),
            [](const pb::FieldDescriptor* a, const pb::FieldDescriptor* b) { return a->number() < b->number(); });
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(fields.size());  // as above: no copies while it grows
  for (const pb::FieldDescriptor* f : fields) {
    if (f->is_repeated()) {
      // An empty repeated or map field is left out, or shown as [] or {} with include_defaults.
      if (r->FieldSize(message, f) == 0 && !include_defaults) continue;
      if (f->is_map()) {
        out[f->json_name()] = map_value(message, f, include_defaults);
        continue;
      }
      Json list = Json::array();
      for (int i = 0; i < r->FieldSize(message, f); ++i) list.push_back(repeated_value(message, f, i, include_defaults));
      out[f->json_name()] = std::move(list);
      continue;
    }
    // Members of a oneof, and fields with explicit presence, show when set; the rest when they
    // differ from their default, or always with include_defaults.
    const bool set = r->HasField(message, f);
    if (!set) {
      // An unset oneof member never shows, not even with include_defaults.
      if (f->containing_oneof() || !include_defaults) continue;
      // Unset message fields are skipped even with include_defaults, so no empty sub-objects are
      // invented.
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    }
    out[f->json_name()] = single_value(message, f, include_defaults);
  }
  return out;
}

}  // namespace

// Entry point: the top-level message converted with the same rules as nested ones.
nlohmann::ordered_json message_to_map(const google::protobuf::Message& message, bool include_defaults) {
  return message_value(message, include_defaults);
}

}  // namespace vela::utils
