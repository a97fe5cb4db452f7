#pragma once
// The command tree of vela-telemetry: the only place that knows option names.
#include <memory>
#include <string>
#include <vector>

#include "cli/command_tree.hpp"

namespace vela::cli {

inline constexpr const char* PROGRAM_NAME = "vela-telemetry";
// Started under these names, the program runs the doctor or nodestatus group directly.
inline constexpr const char* DOCTOR_PROGRAM_NAME = "vela-doctor";
inline constexpr const char* NODESTATUS_PROGRAM_NAME = "vela-nodestatus";

// The whole tree, rooted at the group that `invoked_as` (the program's file name) selects. Given
// the words of a command line, the main program's groups get their commands only where the line
// names them (all of them for `completion`): a line can reach no other group, and building the
// rest would cost every run its start-up time.
std::unique_ptr<CommandTree> build_command_tree(const std::string& invoked_as, const std::string& version,
                                                const std::vector<std::string>* words = nullptr);

// Parses a command line (the words after the program name) and runs the checks of the selected
// command. Throws CLI::ParseError (including the help and version requests) or UsageError.
void parse_command_line(CommandTree& tree, std::vector<std::string> args);

// Sets up logging, reads the version, parses the command line and runs one command. Returns the
// exit status: 0, 2 for a usage error, or what the command chose. Exceptions other than usage
// errors (ExitRequest, failures) are left to the caller.
int run(int argc, char** argv);

}  // namespace vela::cli
