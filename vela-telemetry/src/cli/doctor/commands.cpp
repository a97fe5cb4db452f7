// `doctor commands`: reports of configured command outputs.
#include "doctor/commands.hpp"
#include "cli/doctor/groups.hpp"

namespace vela::cli {

// The name carries a _group suffix because add_doctor_commands, with the same parameters, already
// names the function in groups.cpp that runs the whole doctor table.
void add_doctor_commands_group(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "commands", "Create report from custom commands");
  auto o = std::make_shared<vela::doctor::CommandsCreateOptions>();
  Command cmd = tree.command(group, "create", "Write different command outputs to files");
  // Required, so create cannot run without the YAML file of command and output pairs.
  cmd.option("--config,-c", o->config, "Yaml configuration that contains command and file output pairs.",
             {.required = true, .path = true});
  cmd.action([o] { vela::doctor::commands_create(*o); });
}

}  // namespace vela::cli
