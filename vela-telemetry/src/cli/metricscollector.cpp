// Group `metricscollector`: the cluster manager metrics daemon.
#include <string>

#include "cli/groups.hpp"
#include "metricscollector/qm_metrics_collector.hpp"
#include "utils/exit_request.hpp"

namespace vela::cli {
namespace {

// ---- Operations: each command's call into its module. ----

void start(const std::string& config) {
  const int status = metricscollector::run(config);
  if (status != 0) throw utils::ExitRequest{status};
}

}  // namespace

void add_metricscollector_commands(CommandTree& tree, CLI::App& group) {
  auto config = std::make_shared<std::string>();
  Command cmd = tree.command(group, "start", "Start metrics collection");
  cmd.option("--config,-c", *config, "Path to metrics collector configuration",
             {.required = true, .path = true});
  cmd.action([config] { start(*config); });
}

}  // namespace vela::cli
