#pragma once
// A protocol-buffer message as the JSON map the diagnostics print: member names in
// lowerCamelCase, fields in field-number order, 64-bit integers as decimal texts, floats at
// their shortest 32-bit text, enumerations by name, bytes in base64, maps as objects (keys in
// order). Fields holding their default value are left out unless `include_defaults`. Works on
// any message through reflection, so no generated code is needed here.
#include <nlohmann/json.hpp>

namespace google::protobuf {
class Message;
}

namespace vela::utils {

nlohmann::ordered_json message_to_map(const google::protobuf::Message& message, bool include_defaults = false);

}  // namespace vela::utils
