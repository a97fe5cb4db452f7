#pragma once
// The `doctor` group's command line: one file per group under cli/doctor/, each declaring its
// group's commands on the `doctor` group it is given and calling one operation of the doctor
// module per command. The order of the table in groups.cpp is the order help lists them in.
#include "cli/command_tree.hpp"

namespace vela::cli {

void add_doctor_tethra(CommandTree& tree, CLI::App& doctor);
void add_doctor_network(CommandTree& tree, CLI::App& doctor);
void add_doctor_recipe(CommandTree& tree, CLI::App& doctor);
void add_doctor_ipa(CommandTree& tree, CLI::App& doctor);
void add_doctor_metering(CommandTree& tree, CLI::App& doctor);
void add_doctor_monitoring(CommandTree& tree, CLI::App& doctor);
void add_doctor_service(CommandTree& tree, CLI::App& doctor);
void add_doctor_system(CommandTree& tree, CLI::App& doctor);
void add_doctor_parcel(CommandTree& tree, CLI::App& doctor);
void add_doctor_salt(CommandTree& tree, CLI::App& doctor);
void add_doctor_tarn(CommandTree& tree, CLI::App& doctor);
void add_doctor_fluentd(CommandTree& tree, CLI::App& doctor);
void add_doctor_server(CommandTree& tree, CLI::App& doctor);
void add_doctor_commands_group(CommandTree& tree, CLI::App& doctor);

}  // namespace vela::cli
