// Group `doctor` (also the program vela-doctor): the table of its groups.
#include "cli/doctor/groups.hpp"

#include "cli/groups.hpp"

namespace vela::cli {
namespace {

using AddGroup = void (*)(CommandTree&, CLI::App&);

// In help order. A new group is one line here and one file beside this one.
constexpr AddGroup kDoctorGroups[] = {
    add_doctor_tethra,   add_doctor_network,        add_doctor_recipe,  add_doctor_ipa,
    add_doctor_metering, add_doctor_monitoring,     add_doctor_service, add_doctor_system,
    add_doctor_parcel,   add_doctor_salt,           add_doctor_tarn,    add_doctor_fluentd,
    add_doctor_server,   add_doctor_commands_group,
};

}  // namespace

void add_doctor_commands(CommandTree& tree, CLI::App& group) {
  for (AddGroup add : kDoctorGroups) add(tree, group);
}

}  // namespace vela::cli
