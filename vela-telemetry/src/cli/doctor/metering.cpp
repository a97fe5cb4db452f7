// `doctor metering`: heartbeat status, Salt-wide health checks and heartbeat processing.
#include "doctor/metering.hpp"
#include "cli/doctor/groups.hpp"

namespace vela::cli {

// The two commands with options get their own structs; process-all and reprocess take none.
void add_doctor_metering(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "metering", "Metering related operations");
  {
    auto o = std::make_shared<vela::doctor::MeteringStatusOptions>();
    Command cmd = tree.command(group, "status", "Metering related status checks");
    cmd.format(o->format);
    // Uses the JSON variant of the pretty-print help text, as service status does.
    cmd.pretty_print(o->pretty, Command::PrettyHelp::json);
    // Falls back to the module's METRICS_FOLDER when the option is absent.
    cmd.option("--metrics-folder", o->metrics_folder, "Node exporter textfiles folder location (if installed)",
               {.default_value = vela::doctor::METRICS_FOLDER});
    cmd.action([o] { vela::doctor::metering_status(*o); });
  }
  {
    auto o = std::make_shared<vela::doctor::MeteringSaltHealthcheckOptions>();
    Command cmd = tree.command(group, "salt-healthcheck", "Run vela-doctor metering healthcheck on all salt minions");
    // Required, because the Salt-wide healthcheck results are written under this directory.
    cmd.option("--directory,-d", o->directory, "Directory that is used to dump the healthecheck results.",
               {.required = true, .path = true});
    cmd.action([o] { vela::doctor::metering_salt_healthcheck(*o); });
  }
  // With no options to parse, the action passes a value-initialized options struct, so the module
  // sees only that struct's defaults; the lambda captures nothing.
  tree.command(group, "process-all", "Send all heartbeat JSON content to ingestra").action([] {
    vela::doctor::metering_process_all({});
  });
  tree.command(group, "reprocess", "Reset fluent based metering event processing (salt)").action([] {
    vela::doctor::metering_reprocess({});
  });
}

}  // namespace vela::cli
