#pragma once
// Cluster manager agent (tarn) commands on the local node.
#include <optional>
#include <string>

namespace vela::doctor {

struct TarnListCommandsOptions {
  std::optional<std::string> name;  // filter
};
void tarn_list_commands(const TarnListCommandsOptions& options);

struct TarnDescribeCommandOptions {
  std::optional<std::string> id;  // exactly one of id and name
  std::optional<std::string> name;
  bool include_logs = false;
};
void tarn_describe_command(const TarnDescribeCommandOptions& options);

}  // namespace vela::doctor
