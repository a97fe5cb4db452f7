// `doctor server` (hidden): the diagnostics server; a command of `doctor` itself, not a group.
#include "doctor/server.hpp"
#include "cli/doctor/groups.hpp"

namespace vela::cli {

void add_doctor_server(CommandTree& tree, CLI::App& doctor) {
  tree.command(doctor, "server", "Start vela-doctor server", /*hidden=*/true).action([] {
    vela::doctor::server_start(vela::doctor::ServerOptions{});
  });
}

}  // namespace vela::cli
