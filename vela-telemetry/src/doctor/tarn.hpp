#pragma once
// Cluster manager agent (tarn) commands on the local node: every command the agent runs leaves a
// process folder "<id>-<name>" with its exit code and output logs.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "doctor/constants.hpp"

namespace vela::doctor {

struct TarnAgentCommand {
  std::filesystem::path command_folder;
  std::string command_id;    // folder name up to the first "-"
  std::string command_name;  // folder name after the first "-"
  std::string exit_code;     // "exit_code" without line feeds; "0" when empty or missing
};

// The process folders directly inside `process_root` that match, in directory listing order.
// Id and name are file name patterns (wildcards allowed): both given, the folder id-name; name
// only, folders starting with a digit and ending with the name; id only, folders starting with the
// id; neither, every folder starting with a digit. A value holding "/" or ".." matches nothing,
// and a folder that resolves outside the root (a link) is skipped.
std::vector<TarnAgentCommand> find_tarn_commands(const std::filesystem::path& process_root,
                                                 const std::optional<std::string>& id,
                                                 const std::optional<std::string>& name);

struct TarnListCommandsOptions {
  std::optional<std::string> name;  // filter
  std::filesystem::path process_root = TARN_PROCESS_ROOT;
};
void tarn_list_commands(const TarnListCommandsOptions& options);

struct TarnDescribeCommandOptions {
  std::optional<std::string> id;  // at least one of id and name
  std::optional<std::string> name;
  bool include_logs = false;
  std::filesystem::path process_root = TARN_PROCESS_ROOT;
};
// Throws std::runtime_error naming the log file when logs are asked for and one cannot be read.
void tarn_describe_command(const TarnDescribeCommandOptions& options);

}  // namespace vela::doctor
