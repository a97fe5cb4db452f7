#pragma once
// One function per command group; each declares the group's commands and options on the group
// it is given (the group itself, or the program's root when started as vela-doctor or
// vela-nodestatus).
#include <string>

#include "cli/command_tree.hpp"

namespace vela::cli {

void add_gleanix_commands(CommandTree& tree, CLI::App& group);
void add_metricscollector_commands(CommandTree& tree, CLI::App& group);
void add_nodestatus_commands(CommandTree& tree, CLI::App& group);
void add_storage_commands(CommandTree& tree, CLI::App& group);
void add_ingestra_commands(CommandTree& tree, CLI::App& group);
void add_orbis_commands(CommandTree& tree, CLI::App& group);
void add_doctor_commands(CommandTree& tree, CLI::App& group);
// `version` is the program's own version, compared by `utils check-version`.
void add_utils_commands(CommandTree& tree, CLI::App& group, const std::string& version);

// A bash completion script for the visible commands and options of the tree.
std::string bash_completion_script(const CommandTree& tree);

}  // namespace vela::cli
