/*
 * Builds and runs the cluster manager metrics daemon. The constructor checks the event log
 * folders, may start the system metrics agent, fills the shared client settings, and derives two
 * API URLs from one host name. It then builds four retrievers that share one holder and one pair
 * of clients, with a repeating timer for three of them and a refresh timer for the cluster one.
 * start() blocks until a cluster is found, runs one pass of each other retriever inline, then
 * starts the timers. shutdown() cancels them, and run() picks the mode a configuration asks for.
 */
#include "metricscollector/qm_metrics_collector.hpp"

#include <iostream>
#include <netdb.h>
#include <unistd.h>

#include "qm_client/api.hpp"
#include "utils/stop_signal.hpp"

namespace vela::metricscollector {
namespace {

constexpr const char* kMetricsApiVersion = "v5";

std::string base_url(const QuorvanManagerConfig& qm, const std::string& host, const std::string& version) {
  return qm.protocol + "://" + host + ":" + qm.port + "/api/" + version;
}

// Event log folders are checked before anything starts, so a bad path stops the command
// before the first sample or request.
void check_log_folders(const MetricsCollectorConfig& config) {
  // An empty optional takes the agent logger's place when the system section is absent, so the
  // loop treats all three loggers alike.
  const std::optional<LoggerConfig> none;
  const auto& system_log = config.system_metrics_collector ? config.system_metrics_collector->json_metrics_logger : none;
  for (const auto* logger : {&config.json_health_checks_logger, &config.json_metrics_logger, &system_log}) {
    if (!*logger) continue;
    auto folder = (*logger)->path.parent_path();
    // A bare file name such as "events.log" has an empty parent, which means the working folder.
    if (folder.empty()) folder = ".";
    // With an error_code, is_directory does not throw, so a failed lookup counts as a missing
    // folder and becomes a ConfigError.
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
      throw ConfigError("the folder of event log " + (*logger)->path.string() + " does not exist");
  }
}

}  // namespace

// A name with a dot is taken as qualified and returned without a lookup; any resolver failure
// returns the short name unchanged.
std::string api_host_name(const std::string& local_name) {
  if (local_name.find('.') != std::string::npos) return local_name;
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (getaddrinfo(local_name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return local_name;
  // Only the first result is read, since AI_CANONNAME fills the canonical name on the first entry.
  std::string name = found->ai_canonname ? found->ai_canonname : local_name;
  freeaddrinfo(found);
  return name;
}

std::string api_host_name() {
  // The buffer is zeroed and gethostname gets one byte less, so the name stays terminated even
  // when truncated.
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return "localhost";
  return api_host_name(name);
}

QuorvanManagerMetricsCollector::QuorvanManagerMetricsCollector(std::shared_ptr<const MetricsCollectorConfig> config,
                                                               Tuning tuning)
    : config_(std::move(config)), tuning_(tuning), holder_(config_) {
  const auto& log = qm_logger();
  log.debug("Load configuration: " + config_->masked_text());
  // This runs before the agent or any client exists, so a bad log path throws before the first
  // sample or request.
  check_log_folders(*config_);

  if (config_->system_metrics_collector) {
    system_agent_ = std::make_unique<SystemMetricsCollectorAgent>(config_, /*standalone=*/false, tuning_.agent);
    system_agent_->start();
  }

  // Credentials and TLS settings are set once, before any client or thread exists.
  const auto& qm = *config_->quorvan_manager;
  auto& client_config = qm_client::configuration();
  client_config.username = qm.user;
  client_config.password = qm.password;
  // Certificate checking is turned on only when a CA file is configured.
  client_config.verify_ssl = qm.ca_file.has_value();
  if (qm.ca_file) client_config.ssl_ca_cert = qm.ca_file->string();

  // One host name feeds both URLs, so the two clients differ only in the version segment.
  const std::string host = api_host_name();
  api_url_ = base_url(qm, host, qm.api_version);
  clients_.api = qm_client::make_api_client(api_url_);
  log.info("Quorvan Manager Api URL: " + api_url_);
  metrics_api_url_ = base_url(qm, host, kMetricsApiVersion);
  clients_.metrics_api = qm_client::make_api_client(metrics_api_url_);
  log.info("Quorvan Manager Metrics Api URL: " + metrics_api_url_);

  // All retrievers share holder_, which is where the cluster retriever leaves its result for the
  // other three.
  cluster_retriever_ = std::make_unique<ClusterRetriever>(holder_, clients_, tuning_.call_limits);
  services_retriever_ = std::make_unique<ServicesRetriever>(holder_, clients_, tuning_.call_limits);
  available_metrics_retriever_ = std::make_unique<AvailableMetricsRetriever>(holder_, clients_, tuning_.call_limits);
  metrics_retriever_ = std::make_unique<MetricsRetriever>(holder_, clients_, tuning_.call_limits);

  // Each lambda holds a retriever by reference; threads_ is declared after the retrievers, so the
  // timers are destroyed before them.
  auto thread_for = [this](const char* name, AbstractDataRetriever& retriever) {
    threads_.push_back(std::make_unique<RepeatingTimer>(name, retriever.period(), [&retriever] { retriever.run_pass(); },
                                                        /*run_at_once=*/true));
  };
  thread_for("services-retriever", *services_retriever_);
  thread_for("available-metrics-retriever", *available_metrics_retriever_);
  thread_for("metrics-retriever", *metrics_retriever_);
  // The refresh keeps retrying until a cluster of the configured type is found again, instead of
  // making a single pass.
  cluster_refresh_ = std::make_unique<RepeatingTimer>("cluster-refresh", cluster_retriever_->period(),
                                                      [this] { fetch_cluster_until_found(); });
}

QuorvanManagerMetricsCollector::~QuorvanManagerMetricsCollector() { shutdown(); }

void QuorvanManagerMetricsCollector::fetch_cluster_until_found() {
  retry([this] { cluster_retriever_->retrieve_data(); }, tuning_.retry_delay, "Gather cluster details", &qm_logger());
}

bool QuorvanManagerMetricsCollector::start() {
  qm_logger().info("Starting Quorvan Manager Metrics Collector daemon.");
  // This blocks the caller. Retry returns false only when a stop is requested, so there is no
  // partly started state to undo.
  if (!retry([this] { cluster_retriever_->retrieve_data(); }, tuning_.retry_delay, "Gather cluster details",
             &qm_logger()))
    return false;
  // These passes log their own errors through run_pass. A failure here still lets the timers
  // start.
  services_retriever_->run_pass();
  available_metrics_retriever_->run_pass();
  metrics_retriever_->run_pass();
  // If a stop arrives during the inline passes, the timers are never started.
  if (utils::stop_requested()) return false;
  for (auto& thread : threads_) thread->start();
  cluster_refresh_->start();
  return true;
}

void QuorvanManagerMetricsCollector::shutdown() {
  if (system_agent_) system_agent_->cancel();
  if (cluster_refresh_) cluster_refresh_->cancel();
  for (auto& thread : threads_) thread->cancel();
}

int run(const std::filesystem::path& config_path, const Tuning& tuning) {
  auto config = std::make_shared<const MetricsCollectorConfig>(load_config(config_path));
  // The manager section wins. A file that also has FreeIPA or system sections runs the daemon,
  // with its agent inside.
  if (config->quorvan_manager) {
    utils::install_stop_handlers();
    QuorvanManagerMetricsCollector collector(config, tuning);
    // wait_for_stop is polled in one-hour slices and returns true once a stop is requested.
    if (collector.start())
      while (!utils::wait_for_stop(std::chrono::hours(1))) {
      }
    qm_logger().debug("QM Metrics collector termination called.");
    collector.shutdown();
    // A stop during start() and a stop while running both end with 143.
    return TERMINATED_EXIT_STATUS;
  }
  if (config->free_ipa) return 0;
  if (config->system_metrics_collector) return run_standalone_agent(config, tuning.agent);
  std::cout << "Configuration should contain System Metrics / Quorvan Manager or FreeIPA section. Exiting ..."
            << std::endl;
  return 1;
}

}  // namespace vela::metricscollector
