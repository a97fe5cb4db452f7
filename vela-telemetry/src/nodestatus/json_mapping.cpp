/*
 * Converts protobuf messages to and from JSON through reflection. Writing lists the fields that
 * are set and writes 64-bit integers as digit texts, non-finite numbers as names, known enums by
 * name and maps as key-sorted objects. Reading either walks a parsed document (from_json, which
 * checks the depth first without recursion) or parses text event by event with MessageReader
 * (from_json_text). Both match keys to fields by JSON name or declared name and convert each value
 * with read_value. Both clear the message before reading and again on error, so a failed read
 * leaves it empty.
 */
#include "nodestatus/json_mapping.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "utils/json_writer.hpp"

namespace vela::nodestatus {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Linear scan over the declared fields, matching the JSON name or the declared name; nullptr means
// an unknown key, which every caller skips.
const FieldDescriptor* find_field(const Descriptor& type, const std::string& key) {
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor* field = type.field(i);
    if (field->json_name() == key || field->name() == key) return field;
  }
  return nullptr;
}

// Every rejected field value goes through here, so the error always names the field's full name.
[[noreturn]] void bad_value(const FieldDescriptor& field, const std::string& why) {
  throw SchemaError("invalid value for " + field.full_name() + ": " + why);
}

// Whole numbers come as JSON numbers (a fraction only when it is whole) or as texts of digits,
// the form 64-bit values are written in.
template <class Int>
Int read_integer(const FieldDescriptor& field, const Json& value) {
  constexpr auto lowest = std::numeric_limits<Int>::min();
  constexpr auto highest = std::numeric_limits<Int>::max();
  // Unsigned JSON numbers are checked only against the top of the range; for example, 4294967296
  // for an int32 field falls through to the error at the end.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(highest)) return static_cast<Int>(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // Negative values pass only for signed targets at or above the minimum; for example, -1 for a
    // uint32 field falls through to the error.
    if (n >= 0 ? static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(highest)
               : std::is_signed_v<Int> && n >= static_cast<std::int64_t>(lowest))
      return static_cast<Int>(n);
  } else if (value.is_number_float()) {
    // For int32, 3.0 becomes 3, while 3.5 or 2147483648.0 (2^31) falls through to the error.
    const double d = value.get<double>();
    // The lowest values are powers of two and so exact doubles; 2^digits is the first whole
    // number past the highest.
    if (std::isfinite(d) && d == std::trunc(d) && d >= static_cast<double>(lowest) &&
        d < std::ldexp(1.0, std::numeric_limits<Int>::digits))
      return static_cast<Int>(d);
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    Int n{};
    // from_chars must consume the whole text: "12" gives 12, while "12a", " 12", "+12" and digits
    // out of range all fail.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return n;
  } else {
    // Booleans, arrays and objects fail here; every other rejection above reaches the final throw,
    // which shows the value.
    bad_value(field, "not a number");
  }
  bad_value(field, "not a whole number in range: " + utils::dump_json(value, utils::JsonLayout::tight()));
}

// Accepts any JSON number, a text holding a number, or one of the three names that non_finite
// writes.
double read_floating(const FieldDescriptor& field, const Json& value) {
  double d = 0;
  if (value.is_number()) {
    d = value.get<double>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "NaN") d = std::numeric_limits<double>::quiet_NaN();
    else if (text == "Infinity") d = std::numeric_limits<double>::infinity();
    else if (text == "-Infinity") d = -std::numeric_limits<double>::infinity();
    else {
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), d);
      // As for integers, the text must parse completely and must not be empty.
      if (error != std::errc() || end != text.data() + text.size() || text.empty()) bad_value(field, "not a number");
    }
  } else {
    bad_value(field, "not a number");
  }
  // Finite values beyond float's maximum are refused, so the cast to float in read_value only sees
  // values in range; NaN and the infinities pass.
  if (field.cpp_type() == FieldDescriptor::CPPTYPE_FLOAT && std::isfinite(d) &&
      std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
    bad_value(field, "out of range for a float");
  return d;
}

void read_message(const Json& object, Message& message);

// Sets a singular field, or adds to a repeated one, from one JSON value.
void read_value(const FieldDescriptor& field, const Json& value, Message& message) {
  const Reflection& r = *message.GetReflection();
  const bool add = field.is_repeated();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      const auto n = read_integer<std::int32_t>(field, value);
      add ? r.AddInt32(&message, &field, n) : r.SetInt32(&message, &field, n);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      const auto n = read_integer<std::int64_t>(field, value);
      add ? r.AddInt64(&message, &field, n) : r.SetInt64(&message, &field, n);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      const auto n = read_integer<std::uint32_t>(field, value);
      add ? r.AddUInt32(&message, &field, n) : r.SetUInt32(&message, &field, n);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      const auto n = read_integer<std::uint64_t>(field, value);
      add ? r.AddUInt64(&message, &field, n) : r.SetUInt64(&message, &field, n);
      break;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      const double d = read_floating(field, value);
      add ? r.AddDouble(&message, &field, d) : r.SetDouble(&message, &field, d);
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      const auto f = static_cast<float>(read_floating(field, value));
      add ? r.AddFloat(&message, &field, f) : r.SetFloat(&message, &field, f);
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      bool b = false;
      // Accepts true and false, or the texts "true" and "false"; 1, 0 and any other text fail.
      if (value.is_boolean()) b = value.get<bool>();
      else if (value == "true" || value == "false") b = value == "true";
      else bad_value(field, "not true or false");
      add ? r.AddBool(&message, &field, b) : r.SetBool(&message, &field, b);
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      int number = 0;
      if (value.is_string()) {
        // An unknown name is an error, not a value quietly dropped.
        const auto* known = field.enum_type()->FindValueByName(value.get_ref<const std::string&>());
        if (known == nullptr)
          throw SchemaError("invalid value '" + value.get<std::string>() + "' for enumeration field " + field.full_name());
        number = known->number();
      } else {
        // A numeric enum value is stored as given after the int32 range check, which is how
        // write_value writes a number that has no name.
        number = read_integer<std::int32_t>(field, value);
      }
      add ? r.AddEnumValue(&message, &field, number) : r.SetEnumValue(&message, &field, number);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      // Bytes fields are refused before the value's type is looked at, so even a text value fails.
      if (field.type() == FieldDescriptor::TYPE_BYTES) bad_value(field, "byte fields are not read");
      if (!value.is_string()) bad_value(field, "not a text");
      add ? r.AddString(&message, &field, value.get<std::string>())
          : r.SetString(&message, &field, value.get<std::string>());
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (!value.is_object()) bad_value(field, "not an object");
      // The recursion follows the schema, and from_json has already bounded the input's depth
      // before calling in.
      read_message(value, add ? *r.AddMessage(&message, &field) : *r.MutableMessage(&message, &field));
      break;
    }
  }
}

// Fills `message` from a JSON object: keys by JSON name or field name, unknown keys ignored,
// null leaving a field unset. Only keys the schema knows are followed, so the walk is as deep
// as the schema, whatever the input's nesting.
void read_message(const Json& object, Message& message) {
  const Descriptor& type = *message.GetDescriptor();
  for (const auto& [key, value] : object.items()) {
    const FieldDescriptor* field = find_field(type, key);
    // Unknown keys and nulls are skipped, so a null leaves the field as message.Clear() left it.
    if (field == nullptr || value.is_null()) continue;
    if (field->is_map()) {
      if (!value.is_object()) bad_value(*field, "not an object");
      const Descriptor& entry_type = *field->message_type();
      for (const auto& [map_key, element] : value.items()) {
        // Each member becomes a new entry message, and its text key is converted by the key
        // field's rules; an int32 key needs digits such as "7", and a bool key needs "true" or
        // "false".
        Message& entry = *message.GetReflection()->AddMessage(&message, field);
        read_value(*entry_type.map_key(), Json(map_key), entry);
        read_value(*entry_type.map_value(), element, entry);
      }
    } else if (field->is_repeated()) {
      if (!value.is_array()) bad_value(*field, "not a list");
      for (const auto& element : value) {
        // Null is refused inside a list, unlike a null field value, because a list element cannot
        // be unset.
        if (element.is_null()) bad_value(*field, "null in a list");
        read_value(*field, element, message);
      }
    } else {
      read_value(*field, value, message);
    }
  }
}

// Floats are written as their shortest text of at most 6 significant digits that reads back as
// the same float, else with 9; the mapping holds the double of that text.
double float_as_written(float f) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*g", std::numeric_limits<float>::digits10, static_cast<double>(f));
  if (std::strtof(text, nullptr) != f)
    std::snprintf(text, sizeof text, "%.*g", std::numeric_limits<float>::max_digits10, static_cast<double>(f));
  return std::strtod(text, nullptr);
}

// Only reached for NaN and the infinities; the names are the ones read_floating accepts.
Json non_finite(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "Infinity" : "-Infinity";
}

Json write_message(const Message& message);

// One value of a field: the element at `index` of a repeated field, or the singular value.
Json write_value(const Message& message, const FieldDescriptor& field, int index) {
  const Reflection& r = *message.GetReflection();
  const bool repeated = field.is_repeated();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return repeated ? r.GetRepeatedInt32(message, &field, index) : r.GetInt32(message, &field);
    case FieldDescriptor::CPPTYPE_UINT32:
      return repeated ? r.GetRepeatedUInt32(message, &field, index) : r.GetUInt32(message, &field);
    case FieldDescriptor::CPPTYPE_INT64:  // as digits: readers that hold numbers as doubles lose 64-bit values
      return std::to_string(repeated ? r.GetRepeatedInt64(message, &field, index) : r.GetInt64(message, &field));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(repeated ? r.GetRepeatedUInt64(message, &field, index) : r.GetUInt64(message, &field));
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      const double d = repeated ? r.GetRepeatedDouble(message, &field, index) : r.GetDouble(message, &field);
      return std::isfinite(d) ? Json(d) : non_finite(d);
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      const float f = repeated ? r.GetRepeatedFloat(message, &field, index) : r.GetFloat(message, &field);
      return std::isfinite(f) ? Json(float_as_written(f)) : non_finite(f);
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      return repeated ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field);
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int number = repeated ? r.GetRepeatedEnumValue(message, &field, index) : r.GetEnumValue(message, &field);
      const auto* known = field.enum_type()->FindValueByNumber(number);
      // An enum number with no name is written as a plain number, which the enum case of
      // read_value reads back.
      return known != nullptr ? Json(known->name()) : Json(number);
    }
    case FieldDescriptor::CPPTYPE_STRING:
      if (field.type() == FieldDescriptor::TYPE_BYTES)
        throw SchemaError("cannot write " + field.full_name() + ": byte fields are not written");
      return repeated ? r.GetRepeatedString(message, &field, index) : r.GetString(message, &field);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return write_message(repeated ? r.GetRepeatedMessage(message, &field, index) : r.GetMessage(message, &field));
  }
  // Reached only when cpp_type() holds a value outside the cases above.
  throw std::logic_error("unhandled field type");
}

// Fields that are set, in field-number order, by JSON name; maps with their keys in order.
Json write_message(const Message& message) {
  const Reflection& r = *message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields returns only the fields present in the message, so proto3 scalars that hold their
  // default are left out of the object.
  r.ListFields(message, &fields);
  Json object = Json::object();
  // Room for every field first: growing the object would copy the values already in it, since
  // its entries (with their const keys) cannot be moved.
  object.get_ref<Json::object_t&>().reserve(fields.size());
  for (const FieldDescriptor* field : fields) {
    // Singular fields keep size 0 and take the last branch.
    const int size = field->is_repeated() ? r.FieldSize(message, field) : 0;
    Json value;
    if (field->is_map()) {
      std::vector<std::pair<std::string, Json>> entries;
      for (int i = 0; i < size; ++i) {
        const Message& entry = r.GetRepeatedMessage(message, field, i);
        const FieldDescriptor& key_field = *field->message_type()->map_key();
        Json key = write_value(entry, key_field, 0);
        // Non-text keys are rendered with dump(), so the int32 key 7 becomes "7" and true becomes
        // "true"; 64-bit keys are already digit texts from write_value.
        entries.emplace_back(key.is_string() ? key.get<std::string>() : key.dump(),
                             write_value(entry, *field->message_type()->map_value(), 0));
      }
      // The keys are sorted as texts, so the integer keys 9 and 10 come out as "10" before "9".
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      value = Json::object();
      value.get_ref<Json::object_t&>().reserve(entries.size());
      for (auto& [key, element] : entries) value[key] = std::move(element);
    } else if (field->is_repeated()) {
      value = Json::array();
      value.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(size));
      for (int i = 0; i < size; ++i) value.push_back(write_value(message, *field, i));
    } else {
      value = write_value(message, *field, 0);
    }
    // Output always uses the JSON name, while reading also accepts the declared name.
    object[field->json_name()] = std::move(value);
  }
  return object;
}

// Deeper than the library's reader accepts anyway; checked without recursion, since printing
// or walking such a value recursively would overflow the stack.
constexpr std::size_t kMaxDepth = 100;


// Reads JSON text straight into a message, event by event, by the rules of read_message: the
// reports read thousands of large answers, and building each document first cost as much as
// the rest of the work. A key given twice in one object replaces its earlier value, as it does
// in a parsed document. Containers past kMaxDepth are refused wherever they are, as from_json
// refuses them.
class MessageReader final : public nlohmann::json_sax<Json> {
 public:
  explicit MessageReader(Message& root) : root_(root) {}

  // A null reaches scalar(), which skips it as a field value, as read_message does, and refuses it
  // inside a list.
  bool null() override { return scalar(Json()); }
  bool boolean(bool value) override { return scalar(Json(value)); }
  bool number_integer(number_integer_t value) override { return scalar(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(Json(value)); }
  bool string(string_t& value) override { return scalar(Json(std::move(value))); }
  bool binary(binary_t&) override { return scalar(Json()); }  // text has no binary values

  // In a map frame the key is held until its value arrives. In an object frame the field is looked
  // up; if this object has already had the key, the field is cleared so the new value replaces the
  // old one, and {"a":[1],"a":[2]} leaves [2]. An unknown key leaves field null, so its value is
  // skipped.
  bool key(string_t& key) override {
    Frame& frame = frames_.back();
    if (frame.kind == Kind::map) {
      frame.map_key = std::move(key);
    } else if (frame.kind == Kind::object) {
      frame.field = find_field(*frame.message->GetDescriptor(), key);
      if (frame.field != nullptr) {
        if (std::find(frame.keys.begin(), frame.keys.end(), key) != frame.keys.end())
          frame.message->GetReflection()->ClearField(frame.message, frame.field);
        else
          frame.keys.push_back(std::move(key));
      }
    }
    return true;
  }

  // enter() first pushes a frame and enforces the depth limit; the new frame's kind then follows
  // from its parent, and the outermost object fills root_.
  bool start_object(std::size_t) override {
    enter();
    if (frames_.size() == 1) {
      frames_.back() = Frame{Kind::object, &root_};
      return true;
    }
    Frame& parent = frames_[frames_.size() - 2];
    Frame& frame = frames_.back();
    switch (parent.kind) {
      // Inside a skipped value everything stays skipped, so an unknown key may hold any nesting up
      // to kMaxDepth.
      case Kind::skip:
        break;
      case Kind::object:
        if (parent.field == nullptr) break;
        // An object for a map field opens a map frame on the holder message; an object for a
        // repeated field is an error, because lists must be arrays.
        if (parent.field->is_map()) frame = Frame{Kind::map, parent.message, parent.field};
        else if (parent.field->is_repeated()) bad_value(*parent.field, "not a list");
        else frame = Frame{Kind::object, sub_message(*parent.message, *parent.field, false, Json::object())};
        break;
      case Kind::list:
        // Each object in a list appends a new sub-message; a list of a non-message type throws
        // from sub_message.
        frame = Frame{Kind::object, sub_message(*parent.message, *parent.field, true, Json::object())};
        break;
      case Kind::map: {
        // An object as a map value first creates the entry for the pending key.
        Message& entry = map_entry(parent);
        frame = Frame{Kind::object, sub_message(entry, *parent.field->message_type()->map_value(), false, Json::object())};
        break;
      }
    }
    return true;
  }

  bool start_array(std::size_t) override {
    enter();
    // A top-level array is refused with the same error as a top-level scalar.
    if (frames_.size() == 1) not_an_object();
    Frame& parent = frames_[frames_.size() - 2];
    Frame& frame = frames_.back();
    switch (parent.kind) {
      case Kind::skip:
        break;
      case Kind::object:
        if (parent.field == nullptr) break;
        if (parent.field->is_map()) bad_value(*parent.field, "not an object");
        // An empty array makes read_value throw for every non-repeated field type, so the error
        // text matches the one read_message gives.
        if (!parent.field->is_repeated()) read_value(*parent.field, Json::array(), *parent.message);  // throws
        frame = Frame{Kind::list, parent.message, parent.field};
        break;
      case Kind::list:
        read_value(*parent.field, Json::array(), *parent.message);  // throws: lists hold no lists
        break;
      case Kind::map:
        read_value(*parent.field->message_type()->map_value(), Json::array(), map_entry(parent));  // throws
        break;
    }
    return true;
  }

  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }

  // Every syntax error, including empty text, becomes a SchemaError, which from_json_text catches
  // to clear the message and add the type name.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    throw SchemaError("malformed JSON");
  }

 private:
  enum class Kind { skip, object, list, map };
  struct Frame {
    Kind kind = Kind::skip;
    Message* message = nullptr;               // object: the message filled; list, map: its holder
    const FieldDescriptor* field = nullptr;   // object: the current key's field (none: skipped)
    std::string map_key;                      // map: the current key
    std::vector<std::string> keys = {};       // object: the known keys so far
  };

  [[noreturn]] static void not_an_object() { throw SchemaError("not a JSON object"); }

  void enter() {
    // frames_ holds one frame per open container, so with 100 already open the 101st throws, the
    // same limit that deeper_than applies in from_json.
    if (frames_.size() >= kMaxDepth) throw SchemaError("nested too deeply");
    frames_.emplace_back();
  }

  bool leave() {
    frames_.pop_back();
    return true;
  }

  // The message of a message field: `value` only names the kind of value for the error when the
  // field holds something else.
  static Message* sub_message(Message& holder, const FieldDescriptor& field, bool add, const Json& value) {
    if (field.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) read_value(field, value, holder);  // throws
    const Reflection& r = *holder.GetReflection();
    return add ? r.AddMessage(&holder, &field) : r.MutableMessage(&holder, &field);
  }

  // Every map value adds a fresh entry and converts the pending key by the key field's rules; for
  // an int32 key, "7" gives 7.
  static Message& map_entry(const Frame& map) {
    Message& entry = *map.message->GetReflection()->AddMessage(map.message, map.field);
    read_value(*map.field->message_type()->map_key(), Json(map.map_key), entry);
    return entry;
  }

  bool scalar(Json value) {
    // A scalar with no open frame is the whole document, which must be an object.
    if (frames_.empty()) not_an_object();
    const Frame& frame = frames_.back();
    switch (frame.kind) {
      case Kind::skip:
        break;
      case Kind::object:
        // A null skips the field, as in read_message, while a scalar where a map or a list is
        // expected throws.
        if (frame.field == nullptr || value.is_null()) break;
        if (frame.field->is_map()) bad_value(*frame.field, "not an object");
        if (frame.field->is_repeated()) bad_value(*frame.field, "not a list");
        read_value(*frame.field, value, *frame.message);
        break;
      case Kind::list:
        if (value.is_null()) bad_value(*frame.field, "null in a list");
        read_value(*frame.field, value, *frame.message);
        break;
      case Kind::map:
        // A scalar map value fills a fresh entry made for the pending key.
        read_value(*frame.field->message_type()->map_value(), value, map_entry(frame));
        break;
    }
    return true;
  }

  Message& root_;
  std::vector<Frame> frames_;
};

}  // namespace

bool deeper_than(const Json& root, std::size_t limit) {
  // Iterative depth-first walk over a stack of (value, depth) pairs with the root at depth 1;
  // scalars never count, so an object with only scalar members has depth 1, and 101 nested arrays
  // exceed a limit of 100.
  std::vector<std::pair<const Json*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

Json to_json(const google::protobuf::Message& message) { return write_message(message); }

// Clears first so the message holds only what this JSON sets, and clears again on error so a
// failed read leaves nothing half filled; the type name is added to the error text.
void from_json(const Json& value, google::protobuf::Message& message) {
  if (!value.is_object())
    throw SchemaError("cannot read " + message.GetDescriptor()->name() + ": not a JSON object");
  if (deeper_than(value, kMaxDepth))
    throw SchemaError("cannot read " + message.GetDescriptor()->name() + ": nested too deeply");
  message.Clear();
  try {
    read_message(value, message);
  } catch (const SchemaError& e) {
    message.Clear();
    throw SchemaError("cannot read " + message.GetDescriptor()->name() + ": " + e.what());
  }
}

// Here the top-level type and the depth are checked during parsing by MessageReader, not by a walk
// beforehand.
void from_json_text(std::string_view text, google::protobuf::Message& message) {
  message.Clear();
  MessageReader reader(message);
  try {
    // By default sax_parse parses strictly, so any text after the closing brace is a parse error.
    Json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const SchemaError& e) {
    message.Clear();
    throw SchemaError("cannot read " + message.GetDescriptor()->name() + ": " + e.what());
  }
}

}  // namespace vela::nodestatus
