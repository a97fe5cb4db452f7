// `doctor system`: host metrics, top processes and the socket table.
#include "doctor/system.hpp"
#include "cli/doctor/groups.hpp"

namespace vela::cli {

// Three commands, each with its own options struct that its action lambda keeps alive.
void add_doctor_system(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "system", "System related metrics (cpu,disk,processes)");
  {
    auto o = std::make_shared<vela::doctor::SystemMetricsOptions>();
    Command cmd = tree.command(group, "metrics", "Collect cpu/memory/disk/network metrics");
    cmd.format(o->format);
    cmd.flag("--verbose,-v", o->verbose, "Verbose output");
    // Called without a PrettyHelp value, so the default help variant applies, unlike connections
    // and the service commands.
    cmd.pretty_print(o->pretty);
    cmd.action([o] { vela::doctor::system_metrics(*o); });
  }
  {
    auto o = std::make_shared<vela::doctor::SystemProcessOptions>();
    Command cmd = tree.command(group, "process", "Collect process details (top cpu/memory consumer processes)");
    cmd.format(o->format);
    cmd.integer("--number,-n", o->number, "Top N memory/cpu consumer processes.", 10);
    cmd.pretty_print(o->pretty);
    cmd.action([o] { vela::doctor::system_process(*o); });
  }
  {
    auto o = std::make_shared<vela::doctor::SystemConnectionsOptions>();
    Command cmd = tree.command(group, "connections", "Collect network connection details");
    // All six filters are optional and independent of one another. The remote and local address
    // filters use two-letter double-dash aliases such as --ri rather than single letters.
    cmd.option("--pid,-p", o->pid, "Filter against specific PID");
    cmd.option("--raddr-ip,--ri", o->raddr_ip, "Filter against specific remote address IP");
    cmd.option("--raddr-port,--rp", o->raddr_port, "Filter against specific remote address port");
    cmd.option("--laddr-ip,--li", o->laddr_ip, "Filter against specific local address IP");
    cmd.option("--laddr-port,--lp", o->laddr_port, "Filter against specific local address port");
    cmd.option("--status,-s", o->status, "Filter against specific connection status");
    cmd.format(o->format);
    cmd.flag("--verbose,-v", o->verbose, "Verbose output");
    // The names are passed explicitly, so this option answers only to --pretty-print and --pp;
    // json_only selects its help variant.
    cmd.pretty_print(o->pretty, Command::PrettyHelp::json_only, "--pretty-print,--pp");  // -p is the pid
    cmd.action([o] { vela::doctor::system_connections(*o); });
  }
}

}  // namespace vela::cli
