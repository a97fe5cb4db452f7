#pragma once
// Runs an auxiliary program (hooks, tail, tar, perl) directly from an argument vector: no
// shell ever sees the arguments.
#include <filesystem>
#include <string>
#include <vector>

namespace vela::gleanix {

struct CommandResult {
  std::string out;
  std::string err;
  int status = 0;  // exit status, or 128 + signal number when the program was killed
};

class ExternalCommand {
 public:
  explicit ExternalCommand(std::vector<std::string> command, std::filesystem::path cwd = {})
      : command_(std::move(command)), cwd_(std::move(cwd)) {}

  // Runs the command with standard input, output and error on pipes, waits and returns both
  // outputs and the exit status. Throws std::runtime_error when the program cannot be started.
  CommandResult run() const;

  // Runs the command with its standard output written to `out_file` (created or truncated,
  // mode 0644 before umask) and standard error discarded; returns the exit status.
  int run_to_file(const std::filesystem::path& out_file) const;

  std::string text() const;

 private:
  std::vector<std::string> command_;
  std::filesystem::path cwd_;
};

// Starts `argv` with the caller's own standard streams and waits; returns the exit status
// (128 + signal number when killed). Throws std::runtime_error when it cannot be started.
int run_inheriting_streams(const std::vector<std::string>& argv);

}  // namespace vela::gleanix
