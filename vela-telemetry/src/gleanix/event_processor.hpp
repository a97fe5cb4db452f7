#pragma once
// Forwards every line of a collected file, one record per line, to a log forwarder.
#include <filesystem>
#include <memory>
#include <string>

#include "gleanix/config.hpp"
#include "gleanix/forward_client.hpp"

namespace vela::gleanix {

class EventProcessor {
 public:
  // Settings from the "fluentProcessor" mapping. Throws std::runtime_error on a wrongly typed
  // value (e.g. a port that is not a number, "additionalFields" that is not a mapping).
  explicit EventProcessor(const Value& fluent_processor);

  // Sends the lines of `real_path` (the processed copy) under `name`; a "*" in the name is
  // replaced by `path` (the source file) with its "/" turned into ".". Safe from several
  // threads. Throws std::runtime_error when the file cannot be read or is not UTF-8 text.
  void process(const std::string& name, const std::string& path, const std::filesystem::path& real_path);

  // Sends what is still buffered; logs how many records could not be delivered.
  void close();

  unsigned long long dropped() const { return client_->dropped(); }

 private:
  std::string message_field_;
  std::string additional_fields_key_;
  std::string packed_additional_fields_;  // empty when there are none
  bool include_time_ = false;
  std::unique_ptr<ForwardClient> client_;
  bool closed_ = false;
};

}  // namespace vela::gleanix
