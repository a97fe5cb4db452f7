// `doctor monitoring`: the monitoring agent.
#include <string>

#include "cli/doctor/groups.hpp"
#include "doctor/monitoring.hpp"

namespace vela::cli {

// One command, status, whose options fill a MonitoringStatusOptions that is shared with the action
// lambda.
void add_doctor_monitoring(CommandTree& tree, CLI::App& doctor) {
  using vela::doctor::PROMETHEUS_CONFIG;
  using vela::doctor::REQUEST_SIGNER_CONFIG;
  CLI::App& group = tree.group(doctor, "monitoring", "Monitoring related operations");
  auto o = std::make_shared<vela::doctor::MonitoringStatusOptions>();
  Command cmd = tree.command(group, "status", "Analyze monitoring services");
  // Wrapping the first literal in std::string makes + join strings instead of adding two character
  // pointers. The resulting help shows the default path, which is also set as the default value.
  cmd.option("--config,-c", o->config, std::string("Prometheus config (yaml) location. Default: ") + PROMETHEUS_CONFIG,
             {.required = true, .path = true, .default_value = PROMETHEUS_CONFIG});
  // Optional, and falls back to REQUEST_SIGNER_CONFIG; the help text is built the same way as for
  // --config.
  cmd.option("--request-signer-config,-r", o->request_signer_config,
             std::string("Custom request signer configuration. Default: ") + REQUEST_SIGNER_CONFIG,
             {.default_value = REQUEST_SIGNER_CONFIG});
  cmd.option("--metrics,-m", o->metrics, "List of metircs to show (comma separated)");
  cmd.option("--remote-write-url,-u", o->remote_write_url, "Custom remote write url");
  cmd.format(o->format);
  cmd.action([o] { vela::doctor::monitoring_status(*o); });
}

}  // namespace vela::cli
