#pragma once
// Command reports: outputs of configured commands written to files.
#include <string>

namespace vela::doctor {

struct CommandsCreateOptions {
  std::string config;  // YAML: command and output file pairs
};
void commands_create(const CommandsCreateOptions& options);

}  // namespace vela::doctor
