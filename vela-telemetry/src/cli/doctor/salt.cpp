// `doctor salt`: pinging the Salt agents from the master.
#include "doctor/salt.hpp"
#include "cli/doctor/groups.hpp"

namespace vela::cli {

void add_doctor_salt(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "salt", "Salt related diagnostic operations");
  tree.command(group, "ping", "Ping salt agents (from salt master node)").action([] { vela::doctor::salt_ping({}); });
}

}  // namespace vela::cli
