#pragma once
// The cluster manager metrics daemon and `run`, the operation behind `metricscollector start`.
#include <filesystem>
#include <memory>
#include <string>

#include "metricscollector/config.hpp"
#include "metricscollector/retrievers.hpp"
#include "metricscollector/shared_data_holder.hpp"
#include "metricscollector/system_metrics_collector.hpp"
#include "metricscollector/timer.hpp"

namespace vela::metricscollector {

// Exit status after SIGINT or SIGTERM.
inline constexpr int TERMINATED_EXIT_STATUS = 143;

// Pauses that tests shorten.
struct Tuning {
  Seconds retry_delay{30};  // between two failed cluster fetches
  CallLimits call_limits;
  AgentTuning agent;
};

// The host name the manager's API is reached at: the local host name when it holds a dot,
// else the primary name the resolver gives for it, else (a failed lookup) the short name.
std::string api_host_name();
std::string api_host_name(const std::string& local_name);

class QuorvanManagerMetricsCollector {
 public:
  // Logs the configuration (password masked), builds the holder, starts the system metrics agent
  // when the file has one (its first sample is taken here, before the clients exist), then
  // builds the clients, the retrievers (and with them their writers) and the timers, starting
  // none of them. The caller has installed the stop handlers.
  QuorvanManagerMetricsCollector(std::shared_ptr<const MetricsCollectorConfig> config, Tuning tuning = {});
  ~QuorvanManagerMetricsCollector();

  // Fetches the cluster until one of the configured type is found, runs one services, available
  // metrics and metrics pass here, then starts the three retriever threads and the cluster
  // refresh timer. False when a stop was requested before the cluster was found.
  bool start();
  // Cancels the timers (the agent's too) and waits for the threads, each at its next safe point.
  void shutdown();

  const std::string& api_url() const { return api_url_; }
  const std::string& metrics_api_url() const { return metrics_api_url_; }
  SharedDataHolder& holder() { return holder_; }

 private:
  void fetch_cluster_until_found();

  std::shared_ptr<const MetricsCollectorConfig> config_;
  Tuning tuning_;
  SharedDataHolder holder_;
  std::unique_ptr<SystemMetricsCollectorAgent> system_agent_;
  std::string api_url_;
  std::string metrics_api_url_;
  ApiClients clients_;
  std::unique_ptr<ClusterRetriever> cluster_retriever_;
  std::unique_ptr<ServicesRetriever> services_retriever_;
  std::unique_ptr<AvailableMetricsRetriever> available_metrics_retriever_;
  std::unique_ptr<MetricsRetriever> metrics_retriever_;
  std::vector<std::unique_ptr<RepeatingTimer>> threads_;
  std::unique_ptr<RepeatingTimer> cluster_refresh_;
};

// Reads the configuration and runs what it asks for: the cluster manager daemon (until SIGINT
// or SIGTERM, then 143), nothing for FreeIPA (0), the standalone system metrics agent, or,
// with none of these sections, a message and 1. A configuration error is thrown (ConfigError)
// before anything starts.
int run(const std::filesystem::path& config_path, const Tuning& tuning = {});

}  // namespace vela::metricscollector
