// `doctor service`: service status and the (hidden) systemd resource report.
#include "doctor/service.hpp"
#include "cli/doctor/groups.hpp"

namespace vela::cli {

// Status and the hidden systemd command share the --names filter, the format option and the
// JSON-flavoured pretty-print help. Each is bound to its own options struct.
void add_doctor_service(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "service", "Service related diagnostics");
  {
    auto o = std::make_shared<vela::doctor::ServiceStatusOptions>();
    Command cmd = tree.command(group, "status", "Get status for services");
    cmd.option("--names,-n", o->names, "Filter for desired services");
    cmd.format(o->format);
    cmd.pretty_print(o->pretty, Command::PrettyHelp::json);
    cmd.action([o] { vela::doctor::service_status(*o); });
  }
  {
    auto o = std::make_shared<vela::doctor::ServiceSystemdOptions>();
    // Hidden, so it stays out of help and, per groups.hpp, out of the bash completion script, but
    // it still runs when named.
    Command cmd = tree.command(group, "systemd", "Get resource usage report of systemd services", /*hidden=*/true);
    cmd.option("--names,-n", o->names, "Filter for desireds systemd services");
    // Marked as a path; the help says the module writes OpenMetrics output into this folder.
    cmd.option("--metrics-dir,-m", o->metrics_dir,
               "Metrics directory, output will be written to this folder in OpenMetrics format.", {.path = true});
    cmd.format(o->format);
    cmd.pretty_print(o->pretty, Command::PrettyHelp::json);
    cmd.action([o] { vela::doctor::service_systemd(*o); });
  }
}

}  // namespace vela::cli
