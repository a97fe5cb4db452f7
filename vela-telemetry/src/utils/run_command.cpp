/*
 * Maps the three run_command entry points onto one private run, which hands an argument vector to
 * run_program and converts its ProgramResult into a CommandResult. The text form splits at white
 * space, the vector form is passed as given, and the shell form wraps the constant text in /bin/sh
 * -c.
 */
#include "utils/run_command.hpp"

#include "utils/program_runner.hpp"

namespace vela::utils {
namespace {

constexpr int kNotStarted = 127;

CommandResult run(std::vector<std::string> argv, const CommandOptions& options) {
  CommandResult result;
  // An empty vector, such as a blank command text gives, never reaches run_program and is reported
  // as a command that could not start.
  if (argv.empty()) {
    result.exit_status = kNotStarted;
    result.standard_error = "empty command";
    return result;
  }
  ProgramRun run;
  run.argv = std::move(argv);
  run.time_limit = options.time_limit;
  ProgramResult done = run_program(run);
  result.standard_output = std::move(done.standard_output);
  result.standard_error = std::move(done.standard_error);
  result.timed_out = done.timed_out;
  // Output gathered before the start failure is kept; the start error is appended on its own line.
  if (!done.started) {
    result.exit_status = kNotStarted;
    if (!result.standard_error.empty() && result.standard_error.back() != '\n') result.standard_error += '\n';
    result.standard_error += done.start_error;
  } else if (done.signal != 0) {
    result.exit_status = -done.signal;
  } else {
    result.exit_status = done.exit_status;
  }
  return result;
}

}  // namespace

// No quoting rules apply: "  ls\t-l  'a b' " gives ls, -l, 'a and b'.
std::vector<std::string> split_command(std::string_view command) {
  std::vector<std::string> words;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && blank(command[i])) ++i;
    std::size_t start = i;
    while (i < command.size() && !blank(command[i])) ++i;
    // This test is false only for the trailing blanks at the end of the text, which then add no
    // empty word.
    if (i > start) words.emplace_back(command.substr(start, i - start));
  }
  return words;
}

CommandResult run_command(std::string_view command, const CommandOptions& options) {
  return run(split_command(command), options);
}

CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options) {
  return run(argv, options);
}

// The whole constant is one argument after -c, so the shell does all the parsing.
CommandResult run_command(ShellText command, DoNotSplit, const CommandOptions& options) {
  return run({"/bin/sh", "-c", std::string(command.text())}, options);
}

}  // namespace vela::utils
