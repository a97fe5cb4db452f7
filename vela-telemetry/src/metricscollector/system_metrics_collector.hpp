#pragma once
// The system metrics agent: a host sample every period, into a rotating event log (with the
// configuration's globalFields at the top level of each line) and a report file (without them).
// It runs alone (`metricscollector start` with only a systemMetricsCollector section) or inside
// the cluster manager daemon, which then owns the stop handling.
#include <chrono>
#include <memory>

#include "metricscollector/config.hpp"
#include "metricscollector/host_metrics_collector.hpp"
#include "metricscollector/metrics_logger.hpp"
#include "metricscollector/timer.hpp"
#include "utils/logging.hpp"

namespace vela::metricscollector {

// The agent's logger ("metricscollector.system_metrics_collector").
const utils::Logger& system_logger();

// Pauses that tests shorten.
struct AgentTuning {
  Seconds retry_delay{30};                                 // between two failed collections
  std::chrono::milliseconds cpu_window{std::chrono::seconds(1)};  // the processor sample
};

class SystemMetricsCollectorAgent {
 public:
  // Builds the writers (a missing event log folder throws here) and, when `standalone`, routes
  // SIGINT and SIGTERM to the stop request. `config` must hold a systemMetricsCollector section.
  SystemMetricsCollectorAgent(std::shared_ptr<const MetricsCollectorConfig> config, bool standalone = true,
                              AgentTuning tuning = {});
  ~SystemMetricsCollectorAgent();

  // Collects once on this thread, retrying until it succeeds, then arms the timer that collects
  // again `systemMetricsCollectPeriod` seconds after the end of each collection. False when a
  // stop was requested before the first collection succeeded (no timer is armed then).
  bool start();
  // The pending timer; null before the first collection has succeeded or after cancel().
  RepeatingTimer* get_timer() { return timer_.get(); }
  // Disarms the timer; a collection under way finishes first.
  void cancel();

  // One collection, without retry: the report, then the event line. Errors reach the caller.
  void collect();

 private:
  void collect_until_done();

  std::shared_ptr<const MetricsCollectorConfig> config_;
  AgentTuning tuning_;
  HostMetricsCollector collector_;
  EventOutputs outputs_;
  std::unique_ptr<RepeatingTimer> timer_;
};

// The standalone agent until SIGINT or SIGTERM; 0 then.
int run_standalone_agent(std::shared_ptr<const MetricsCollectorConfig> config, const AgentTuning& tuning = {});

}  // namespace vela::metricscollector
