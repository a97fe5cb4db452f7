#pragma once
// External commands for the diagnostics: a command text cut into words and run without a shell,
// or, for texts written in the program itself, handed to /bin/sh.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vela::utils {

struct CommandResult {
  std::string standard_output;
  std::string standard_error;
  // The exit status; minus the signal number when a signal ended the command; 127 when it could
  // not be started (standard_error says why).
  int exit_status = 0;
  bool timed_out = false;
};

struct CommandOptions {
  // None: wait as long as it takes. Past the limit the command and everything it started are
  // stopped (SIGTERM, then SIGKILL) and timed_out is set.
  std::optional<std::chrono::milliseconds> time_limit;
};

// A shell command text that is part of the program. Only a constant can become one, so a value
// from an option, a file or the network never reaches a shell.
class ShellText {
 public:
  template <std::size_t N>
  consteval ShellText(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: implicit on purpose
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The tag that asks for the shell form, as in run_command("ps aux | grep sshd", doNotSplit).
struct DoNotSplit {};
inline constexpr DoNotSplit doNotSplit{};

// The words of a command text: cut at runs of white space, no quoting rules, no empty words.
std::vector<std::string> split_command(std::string_view command);

// Runs the first word of the text, looked up on the search path, with the other words as its
// arguments. Standard input is empty and closed; both output streams are read together.
CommandResult run_command(std::string_view command, const CommandOptions& options = {});
CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options = {});
// Runs the text with /bin/sh -c; the exit status is the shell's.
CommandResult run_command(ShellText command, DoNotSplit, const CommandOptions& options = {});

}  // namespace vela::utils
