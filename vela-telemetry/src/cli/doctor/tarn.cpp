// `doctor tarn`: the cluster manager agent's commands on this node.
#include "doctor/tarn.hpp"
#include "cli/doctor/groups.hpp"

namespace vela::cli {

// Two local commands: list-commands with an optional name filter, and describe-command, which
// identifies a command by id or by name.
void add_doctor_tarn(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "tarn", "Quorvan Manger service related commands");
  {
    auto o = std::make_shared<vela::doctor::TarnListCommandsOptions>();
    Command cmd = tree.command(group, "list-commands", "Listing commands of Quorvan Manager agents (local)");
    cmd.option("--name,-n", o->name, "Filter based on command name");
    cmd.action([o] { vela::doctor::tarn_list_commands(*o); });
  }
  {
    auto o = std::make_shared<vela::doctor::TarnDescribeCommandOptions>();
    Command cmd = tree.command(group, "describe-command", "Describe a Quorvan Manager agent command (local)");
    // --id and --name each pass the other's name as the last argument, so the pair is declared as
    // a mirror image.
    cmd.not_required_if("--id,-i", o->id, "Filter based on command name", "name");
    cmd.not_required_if("--name,-n", o->name, "Filter based on command name", "id");
    // Off unless given; when set, the help says stdout and stderr logs are added to the describe
    // output.
    cmd.flag("--include-logs,-l", o->include_logs, "Include stdout/stderr logs in the describe output");
    cmd.action([o] { vela::doctor::tarn_describe_command(*o); });
  }
}

}  // namespace vela::cli
