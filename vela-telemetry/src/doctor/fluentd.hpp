#pragma once
// Logging agent diagnostics and repair.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "doctor/network.hpp"
#include "procfs/host_roots.hpp"
#include "utils/endpoints.hpp"

namespace vela::doctor {

// One installed flavour of the agent: its service, main configuration, process binary and the
// folder holding its logs and buffers.
struct AgentFlavour {
  std::filesystem::path marker;  // the flavour is installed when this folder exists
  std::string service;
  std::filesystem::path config_file, binary, log_folder;
};
inline const AgentFlavour PRODUCT_AGENT = {"/etc/vela-logging-agent", "vela-logging-agent",
                                           "/etc/vela-logging-agent/vela-logging-agent.conf",
                                           "/opt/vela-logging-agent/bin/ruby", "/var/log/vela-logging-agent"};
inline const AgentFlavour TD_AGENT = {"/etc/td-agent", "td-agent", "/etc/td-agent/td-agent.conf",
                                      "/opt/td-agent/bin/ruby", "/var/log/td-agent"};
inline constexpr const char* METERING_SERVICE = "metering-heartbeat";
inline constexpr const char* METERING_MARKER = "/etc/metering/generate_heartbeats.ini";
inline constexpr const char* METERING_BUFFER = "metering_ingestra";

// What the checks read; fixed on a node.
struct FluentdSources {
  std::vector<AgentFlavour> flavours = {PRODUCT_AGENT, TD_AGENT};  // the first installed one wins
  std::filesystem::path metering_marker = METERING_MARKER;
  procfs::HostRoots roots;
  NetworkSources network;
};

struct FluentdStatusOptions {
  std::string format = "table";
  bool metering = false;  // check the metering heartbeat service even without its marker
  bool silenced = false;  // JSON only: return the result without printing it
  std::string ingestra_url = utils::DEFAULT_INGESTRA_API_URL;
  std::optional<std::string> ingestra_s3_url;
  FluentdSources sources;
};
// The agent's buffers: every folder of its log folder but "pos" (links skipped), by name, each
// with the bytes of the files below it.
nlohmann::ordered_json buffer_sizes(const std::filesystem::path& log_folder);

// The status map (keys: timestamp, loggingServiceName, loggingServiceStates, saltConfigured,
// networkDetails, processes, buffers); tables or compact JSON on the way. Throws when the main
// configuration file cannot be read.
nlohmann::ordered_json fluentd_status(const FluentdStatusOptions& options);

struct FluentdDoctorOptions {
  bool metering = false;
  int metering_buffer_limit_mb = 10;  // restart the agent when the metering buffer reaches this
  std::string ingestra_url = utils::DEFAULT_INGESTRA_API_URL;
  std::optional<std::string> ingestra_s3_url;
  FluentdSources sources;
};
// (exit status, message): the checks and the two repairs (start a stopped agent; restart it to
// clear a metering buffer at its limit while the ingestion API is reachable).
std::pair<int, std::string> troubleshoot(const FluentdDoctorOptions& options);
// `doctor fluentd doctor`: troubleshoot, its message at ERROR, its exit status.
void fluentd_doctor(const FluentdDoctorOptions& options);

}  // namespace vela::doctor
