#pragma once
// The node status messages (package vela.telemetry) and lookups over their enumerations.
// Every health result the nodes exchange is one of these messages; only their JSON form
// (nodestatus/json_mapping.hpp) is ever written or read.
#include <stdexcept>
#include <string>
#include <string_view>

#include <google/protobuf/generated_enum_reflection.h>

#include "nodestatus/nodestatus.pb.h"

namespace vela::nodestatus {

namespace telemetry = ::vela::telemetry;

// JSON that does not fit a message: a value of the wrong kind, an unknown enumeration name,
// malformed or too deeply nested text.
class SchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of enumeration E named `name` (exactly, case included); throws SchemaError when E
// has no such name.
template <class E>
E enum_value(std::string_view name) {
  const auto* type = google::protobuf::GetEnumDescriptor<E>();
  const auto* value = type->FindValueByName(std::string(name));
  if (value == nullptr)
    throw SchemaError("'" + std::string(name) + "' is not a " + type->name() + " name");
  return static_cast<E>(value->number());
}

// The name of a value of E; throws SchemaError for a number E does not define.
template <class E>
const std::string& enum_name(E value) {
  const auto* type = google::protobuf::GetEnumDescriptor<E>();
  const auto* found = type->FindValueByNumber(static_cast<int>(value));
  if (found == nullptr)
    throw SchemaError(std::to_string(static_cast<int>(value)) + " is not a " + type->name() + " value");
  return found->name();
}

}  // namespace vela::nodestatus
