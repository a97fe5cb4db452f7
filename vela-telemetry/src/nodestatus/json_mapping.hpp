#pragma once
// The JSON form of node status messages, both ways (the protocol buffers JSON mapping):
// lowerCamelCase keys in field-number order, default values left out, 64-bit integers as
// strings of digits, enumerations by name. Reading ignores keys the message does not know, at
// any depth, but an enumeration name the schema does not know is an error.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nodestatus/schema.hpp"

namespace vela::nodestatus {

using Json = nlohmann::ordered_json;

// Whether `root` nests objects and arrays more than `limit` levels; walked without recursion, so
// any depth is safe to ask about.
bool deeper_than(const Json& root, std::size_t limit);

// The message as a JSON mapping, ready for the JSON writer (utils/json_writer.hpp).
Json to_json(const google::protobuf::Message& message);

// Fills `message` (cleared first) from a JSON mapping; throws SchemaError when it does not fit.
void from_json(const Json& value, google::protobuf::Message& message);
// The same from JSON text; malformed text is a SchemaError too.
void from_json_text(std::string_view text, google::protobuf::Message& message);

template <class M>
M parse_json(const Json& value) {
  M message;
  from_json(value, message);
  return message;
}

template <class M>
M parse_json_text(std::string_view text) {
  M message;
  from_json_text(text, message);
  return message;
}

}  // namespace vela::nodestatus
