#include "nodestatus/json_mapping.hpp"

#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include "utils/json_writer.hpp"

namespace vela::nodestatus {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;

const FieldDescriptor* find_field(const Descriptor& type, const std::string& key) {
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor* field = type.field(i);
    if (field->json_name() == key || field->name() == key) return field;
  }
  return nullptr;
}

void check_enum_name(const EnumDescriptor& type, const FieldDescriptor& field, const Json& value) {
  if (value.is_string() && type.FindValueByName(value.get<std::string>()) == nullptr)
    throw SchemaError("invalid value '" + value.get<std::string>() + "' for enumeration field " +
                      field.full_name());
}

void check_enum_names(const Descriptor& type, const Json& object);

// One value of a field (an element, for repeated fields).
void check_value(const FieldDescriptor& field, const Json& value) {
  if (field.type() == FieldDescriptor::TYPE_ENUM) check_enum_name(*field.enum_type(), field, value);
  else if (field.type() == FieldDescriptor::TYPE_MESSAGE) check_enum_names(*field.message_type(), value);
}

// The library's reader, told to ignore unknown keys, also drops unknown enumeration names
// without a word; find them first. Only keys the schema knows are followed, so the walk is as
// deep as the schema, whatever the input's nesting.
void check_enum_names(const Descriptor& type, const Json& object) {
  if (!object.is_object()) return;  // the reader reports the wrong kind
  for (const auto& [key, value] : object.items()) {
    const FieldDescriptor* field = find_field(type, key);
    if (field == nullptr || value.is_null()) continue;
    if (field->is_map()) {
      if (!value.is_object()) continue;
      const FieldDescriptor* map_value = field->message_type()->map_value();
      for (const auto& [map_key, element] : value.items()) check_value(*map_value, element);
    } else if (field->is_repeated()) {
      if (!value.is_array()) continue;
      for (const auto& element : value) check_value(*field, element);
    } else {
      check_value(*field, value);
    }
  }
}

// Deeper than the library's reader accepts anyway; checked without recursion, since printing
// or walking such a value recursively would overflow the stack.
constexpr std::size_t kMaxDepth = 100;

void parse_checked(const Json& value, const std::string& text, google::protobuf::Message& message) {
  check_enum_names(*message.GetDescriptor(), value);
  message.Clear();
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  const auto status = google::protobuf::util::JsonStringToMessage(text, &message, options);
  if (!status.ok()) {
    message.Clear();
    throw SchemaError("cannot read " + message.GetDescriptor()->name() + ": " +
                      std::string(status.message()));
  }
}

// The library writes a whole double as "7", which reads back as an integer; floating fields stay
// floating in the mapping, so the writer prints them as fractions ("7.0").
void keep_floats(const Descriptor& type, Json& object) {
  if (!object.is_object()) return;
  auto as_float = [](Json& v) {
    if (v.is_number_integer()) v = v.get<double>();
  };
  for (auto& [key, value] : object.items()) {
    const FieldDescriptor* field = find_field(type, key);
    if (field == nullptr) continue;
    const bool floating = field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE ||
                          field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT;
    auto fix = [&](const FieldDescriptor& f, Json& v) {
      if (f.cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE || f.cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) as_float(v);
      else if (f.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) keep_floats(*f.message_type(), v);
    };
    if (field->is_map()) {
      for (auto& [map_key, element] : value.items()) fix(*field->message_type()->map_value(), element);
    } else if (field->is_repeated() && value.is_array()) {
      for (auto& element : value) fix(*field, element);
    } else if (floating) {
      as_float(value);
    } else {
      fix(*field, value);
    }
  }
}

}  // namespace

bool deeper_than(const Json& root, std::size_t limit) {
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

Json to_json(const google::protobuf::Message& message) {
  std::string text;
  const auto status = google::protobuf::util::MessageToJsonString(message, &text);
  if (!status.ok()) throw SchemaError("cannot write " + message.GetDescriptor()->name() + ": " +
                                      std::string(status.message()));
  Json value = Json::parse(text);
  keep_floats(*message.GetDescriptor(), value);
  return value;
}

void from_json(const Json& value, google::protobuf::Message& message) {
  if (!value.is_object())
    throw SchemaError("cannot read " + message.GetDescriptor()->name() + ": not a JSON object");
  if (deeper_than(value, kMaxDepth))
    throw SchemaError("cannot read " + message.GetDescriptor()->name() + ": nested too deeply");
  parse_checked(value, utils::dump_json(value, utils::JsonLayout::tight()), message);
}

void from_json_text(std::string_view text, google::protobuf::Message& message) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded())
    throw SchemaError("cannot read " + message.GetDescriptor()->name() + ": malformed JSON");
  from_json(value, message);
}

}  // namespace vela::nodestatus
