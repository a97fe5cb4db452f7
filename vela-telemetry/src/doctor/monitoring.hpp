#pragma once
// Monitoring agent diagnostics: the node's Prometheus scrapes, the metric names it collects, the
// stack's services, the remote write endpoint and the local request signer's counters.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "doctor/constants.hpp"
#include "doctor/service.hpp"

namespace vela::doctor {

struct MonitoringStatusOptions {
  std::optional<std::string> metrics;  // comma separated metric names
  std::string format = "table";
  std::string config = PROMETHEUS_CONFIG;
  std::string request_signer_config = REQUEST_SIGNER_CONFIG;
  std::optional<std::string> remote_write_url;
};

// Limit of every request of the check (connection and answer together).
inline constexpr std::chrono::milliseconds MONITORING_REQUEST_LIMIT{std::chrono::seconds(10)};

// Where the check looks and how long it waits; tests point these elsewhere.
struct MonitoringCheckSettings {
  std::filesystem::path systemctl = SYSTEMCTL;
  std::chrono::milliseconds request_limit = MONITORING_REQUEST_LIMIT;
};

// `doctor monitoring status`. Throws std::runtime_error for a configuration file that is not
// YAML or holds a key of the wrong kind; ends with status 1 in table mode when the Prometheus
// configuration has no "scrape_configs" or no "remote_write".
void monitoring_status(const MonitoringStatusOptions& options, const MonitoringCheckSettings& settings = {});

// A scrape job of the Prometheus configuration.
struct ScrapeJob {
  std::optional<std::string> target;  // first target of the first static configuration
  std::string scheme = "http";
  std::optional<std::string> user, password;
};

// The requested metric names in the order given, each with whether a sample line started with it.
class RequestedMetrics {
 public:
  // Comma-separated names; empty names are left out, repeated ones kept once.
  explicit RequestedMetrics(const std::optional<std::string>& names);
  // Marks every name that the sample line starts with.
  void match(std::string_view sample_line);
  const std::vector<std::pair<std::string, bool>>& names() const { return names_; }
  bool empty() const { return names_.empty(); }

 private:
  std::vector<std::pair<std::string, bool>> names_;
};

// Scrapes the job's exporter on localhost (no certificate check: local exporters use
// self-issued ones) and matches each sample line against the metrics. True when it answered 200
// with more than 5 sample lines. The body is read as it arrives and never held whole.
bool test_metrics_endpoint(const ScrapeJob& job, RequestedMetrics& metrics,
                           std::chrono::milliseconds limit = MONITORING_REQUEST_LIMIT);

struct RequestSignerMetrics {
  std::string status = "NOK";
  std::int64_t success_count = -1;  // sums of the 2xx/3xx and 4xx/5xx status counters
  std::int64_t error_count = -1;
};
// Reads the request signer's own counters from its metrics URL (basic credentials when a user
// is given).
RequestSignerMetrics get_request_signer_metrics(const std::string& url, const std::optional<std::string>& user,
                                                const std::optional<std::string>& password,
                                                std::chrono::milliseconds limit = MONITORING_REQUEST_LIMIT);

struct EndpointCheck {
  std::string status = "NOK";
  nlohmann::ordered_json code = "UNKNOWN";  // the HTTP status, or "UNKNOWN (<failure>)"
};
// Whether the remote write endpoint answers, through the given proxy (set in the process
// environment for the request and blanked afterwards).
EndpointCheck remote_metrics_health_check(const std::string& url, const std::string& proxy_url,
                                          const std::string& no_proxy,
                                          std::chrono::milliseconds limit = MONITORING_REQUEST_LIMIT);

// True when the URL's host is this node: "localhost", an address in 127.0.0.0/8 or ::1. A name
// that merely contains "localhost" is someone else's.
bool is_local_url(const std::string& url);

// What the two configuration files say the check must look at.
struct MonitoringTargets {
  std::optional<std::string> remote_url;  // base URL of the remote write endpoint
  std::string remote_proxy_url, remote_no_proxy;
  bool monitoring_configured = false;  // both "scrape_configs" and "remote_write"
  bool uses_request_signer = false;
  std::optional<std::string> request_signer_metrics_url;
  std::optional<std::string> request_signer_user, request_signer_password;
  std::optional<ScrapeJob> node_exporter, vara_health;
};
// `prometheus` and `request_signer` are the loaded documents (null when the file is missing).
// Throws std::runtime_error naming the key for a value of the wrong kind and for a password
// file that cannot be read.
MonitoringTargets monitoring_targets(const nlohmann::ordered_json& prometheus,
                                     const nlohmann::ordered_json& request_signer,
                                     const std::optional<std::string>& remote_write_url);

}  // namespace vela::doctor
