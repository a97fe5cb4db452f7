/*
 * Runs the system metrics agent. The constructor builds the host collector and both writers from
 * the systemMetricsCollector section. start() collects once, with retries, on the caller's thread
 * and then leaves later collections to a repeating timer; cancel() stops that timer. Each
 * collection turns the host sample into JSON and gives it to the report writer, then adds the
 * global fields and gives it to the event writer.
 */
#include "metricscollector/system_metrics_collector.hpp"

#include "metricscollector/retry.hpp"
#include "nodestatus/json_mapping.hpp"
#include "utils/stop_signal.hpp"

namespace vela::metricscollector {
namespace {

// Throws ConfigError when the section is absent; the constructor's member initialisers call it
// before the writers exist, so no agent is ever built without the section.
const SystemMetricsCollectorConfig& agent_config(const MetricsCollectorConfig& config) {
  if (!config.system_metrics_collector) throw ConfigError("missing configuration key systemMetricsCollector");
  return *config.system_metrics_collector;
}

}  // namespace

const utils::Logger& system_logger() {
  static const utils::Logger logger("metricscollector.system_metrics_collector");
  return logger;
}

SystemMetricsCollectorAgent::SystemMetricsCollectorAgent(std::shared_ptr<const MetricsCollectorConfig> config,
                                                         bool standalone, AgentTuning tuning)
    : config_(std::move(config)),
      tuning_(tuning),
      collector_(/*verbose=*/false, procfs::HostRoots{}, tuning.cpu_window),
      outputs_(agent_config(*config_).json_metrics_logger, agent_config(*config_).metrics_file_location) {
  if (standalone) utils::install_stop_handlers();
}

SystemMetricsCollectorAgent::~SystemMetricsCollectorAgent() { cancel(); }

void SystemMetricsCollectorAgent::collect() {
  Json sample = nodestatus::to_json(collector_.collect_all());
  outputs_.report_writer->process(sample);
  // The report writer has already been given the sample, so only the event line gets the global
  // fields; a global field named like a sample key overwrites that key's value.
  for (const auto& [key, value] : config_->global_fields.items()) sample[key] = value;
  outputs_.event_writer->process(sample);
}

void SystemMetricsCollectorAgent::collect_until_done() {
  retry([this] { collect(); }, tuning_.retry_delay, "Gather system details", &system_logger());
}

bool SystemMetricsCollectorAgent::start() {
  system_logger().info("Starting VELA System Metrics Collector daemon.");
  collect_until_done();
  // A stop requested during the first retries ends start() here, and no timer is armed.
  if (utils::stop_requested()) return false;
  // The timer waits the period first, so each wait starts when a collection has ended.
  timer_ = std::make_unique<RepeatingTimer>("system-metrics-collector", agent_config(*config_).period,
                                            [this] { collect_until_done(); });
  timer_->start();
  return true;
}

void SystemMetricsCollectorAgent::cancel() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

int run_standalone_agent(std::shared_ptr<const MetricsCollectorConfig> config, const AgentTuning& tuning) {
  SystemMetricsCollectorAgent agent(std::move(config), /*standalone=*/true, tuning);
  if (agent.start())
    while (!utils::wait_for_stop(std::chrono::hours(1))) {
    }
  system_logger().debug("System Metrics collector termination called.");
  agent.cancel();
  return 0;
}

}  // namespace vela::metricscollector
