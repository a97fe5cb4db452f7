/*
 * Runs external programs through the shared program runner and logs each command line, return code
 * and output at debug level. Both entry points pass the runner's result through `checked`. It
 * turns a failure to start into std::runtime_error and otherwise returns the result unchanged,
 * leaving the exit status for the caller to judge.
 */
#include "gleanix/auxiliary_program.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "utils/logging.hpp"

namespace vela::gleanix {
namespace {

const utils::Logger kLog("gleanix.external_command");

// A program ended by a signal reports the negative signal number, as the fallback always logged it.
int return_code(const utils::ProgramResult& result) { return result.signal != 0 ? -result.signal : result.exit_status; }

utils::ProgramResult checked(utils::ProgramResult result, bool log_output) {
  if (!result.started) throw std::runtime_error(result.start_error);
  kLog.debug(fmt::format("return code: {}", return_code(result)));
  // Standard output is not logged for run_auxiliary_to_file, because there it was written to the
  // file.
  if (log_output) kLog.debug(fmt::format("stdout: {}", result.standard_output));
  kLog.debug(fmt::format("stderr: {}", result.standard_error));
  return result;
}

}  // namespace

utils::ProgramResult run_auxiliary(const std::vector<std::string>& argv, const std::filesystem::path& working_directory) {
  kLog.debug(fmt::format("Running the following external command: {}", utils::command_line_text(argv)));
  return checked(utils::run_program({.argv = argv, .working_directory = working_directory.string()}), true);
}

utils::ProgramResult run_auxiliary_to_file(const std::vector<std::string>& argv, const std::filesystem::path& output_file) {
  kLog.debug(fmt::format("Running the following external command: {}", utils::command_line_text(argv)));
  return checked(utils::run_program_to_file({.argv = argv}, output_file), false);
}

}  // namespace vela::gleanix
