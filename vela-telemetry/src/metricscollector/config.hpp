#pragma once
// The metrics collector configuration file, read and checked once before anything starts: a
// missing required key, a value of the wrong kind, a period that is not above zero or an
// unknown cluster type or platform name stops the command with one line that names it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "metricscollector/retry.hpp"
#include "nodestatus/schema.hpp"

namespace vela::metricscollector {

using Json = nlohmann::ordered_json;

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LoggerConfig {
  std::string name;
  std::filesystem::path path;
  std::uintmax_t max_bytes = 0;
  int backup_count = 0;
};

struct QuorvanManagerConfig {
  std::string user;
  std::string password;
  std::string cluster_type;
  std::string protocol;
  std::string port;  // as written in the URL
  std::string api_version;
  // A CA bundle for the manager's certificate; given, the certificate is verified against it.
  std::optional<std::filesystem::path> ca_file;
};

struct ServiceMetricsConfig {
  std::string name;
  std::vector<std::string> metrics;
};

struct SystemMetricsCollectorConfig {
  Seconds period{0};
  std::optional<LoggerConfig> json_metrics_logger;
  std::optional<std::filesystem::path> metrics_file_location;
};

struct MetricsCollectorConfig {
  Json document;  // the whole file as read
  std::optional<QuorvanManagerConfig> quorvan_manager;
  bool free_ipa = false;
  std::optional<SystemMetricsCollectorConfig> system_metrics_collector;

  // Read only with quorvanManager.
  Seconds available_cluster_update_period{0};
  Seconds available_services_update_period{0};
  Seconds available_metrics_update_period{0};
  Seconds metrics_collect_period{0};
  std::vector<ServiceMetricsConfig> services;
  std::optional<LoggerConfig> json_health_checks_logger;
  std::optional<LoggerConfig> json_metrics_logger;
  std::optional<std::filesystem::path> healthchecks_file_location;
  std::optional<std::filesystem::path> metrics_file_location;

  // Read with quorvanManager or systemMetricsCollector.
  Json global_fields = Json::object();
  nodestatus::telemetry::ClusterDetails cluster_details;

  // The file's content for the log, with the manager's password masked.
  std::string masked_text() const;
};

// Throws ConfigError (read and syntax errors included).
MetricsCollectorConfig load_config(const std::filesystem::path& path);
MetricsCollectorConfig parse_config(const Json& document);

}  // namespace vela::metricscollector
