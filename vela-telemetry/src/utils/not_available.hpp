#pragma once
// The placeholder of a command whose operation is not part of this build. main prints the text
// on standard error and exits with status 1. Lives here so feature modules need not include cli.
#include <stdexcept>
#include <string>

namespace vela::utils {

class CommandUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ends the command with "<command path>: not available in this build".
[[noreturn]] inline void not_available(const std::string& command_path) {
  throw CommandUnavailable(command_path + ": not available in this build");
}

}  // namespace vela::utils
