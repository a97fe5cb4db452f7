#pragma once
// Command reports: configured shell commands run one after another, each output kept in its own
// file, and the outputs gathered into one HTML page for support.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vela::doctor {

struct ReportCommand {
  std::string command;  // a shell command line: the configuration is trusted like a script
  std::filesystem::path output;
  bool report = true;  // include the output in the HTML page
};

struct CommandReportConfig {
  std::vector<ReportCommand> commands;
  // The page is written only when both are given.
  std::optional<std::filesystem::path> report_location;
  std::optional<std::string> report_title;
};

// Reads and checks the whole file; throws std::runtime_error naming the file and the first bad
// entry, so nothing runs from a file that is wrong anywhere.
CommandReportConfig load_command_report_config(const std::filesystem::path& path);

// The words of a command line that the shell would run as one plain program call: words
// separated by blanks and made of letters, digits and "-_./:,+%@=" only (no quoting, expansion,
// pattern, redirection or separator), a first word that assigns nothing and is no builtin or
// reserved word of the shell. The shell would find that program on the search path and run it
// in its own place; starting it directly gives the same process without the shell's start-up.
// nullopt: the line needs the shell.
std::optional<std::vector<std::string>> plain_program_call(std::string_view line);

struct CommandsCreateOptions {
  std::string config;  // YAML: command and output file pairs
};
void commands_create(const CommandsCreateOptions& options);

}  // namespace vela::doctor
