#pragma once
// Network diagnostics: reachability of the endpoints a node depends on, and the address list a
// firewall must let through.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "doctor/constants.hpp"
#include "doctor/network_probes.hpp"
#include "utils/doctor_status.hpp"
#include "utils/endpoints.hpp"
#include "utils/logging_agent_config.hpp"

namespace vela::doctor {

inline constexpr const char* RESOLV_CONF = "/etc/resolv.conf";

// Where the checks read the node's settings and write their status file; fixed on a node.
struct NetworkSources {
  std::filesystem::path resolv_conf = RESOLV_CONF;
  std::filesystem::path request_signer_config = REQUEST_SIGNER_CONFIG;
  std::vector<std::filesystem::path> logging_agent_dirs = utils::LOGGING_AGENT_CONFIG_DIRS;
  TethraFiles tethra;
  std::filesystem::path log_folder = utils::DOCTOR_LOG_FOLDER;
};

struct NetworkStatusOptions {
  std::string format = "table";
  std::optional<std::string> scan_neighbours;  // any non-empty value turns the ARP scan on
  bool skip_scan_neighbours = false;           // deprecated: only warns
  bool include_neighbours = false;
  std::string ingestra_url = utils::DEFAULT_INGESTRA_API_URL;
  std::optional<std::string> ingestra_s3_url;
  std::optional<std::string> cloud_provider;  // "AWS", "AZURE" or "GCP", any letter case
  bool pretty = false;
  bool silenced = false;  // JSON only: build and return the result without logging or saving it
  bool skip_tethra = false;
  // The whole run's limit. Probes stop early enough to leave PRINT_RESERVE for the document.
  double time_limit_seconds = 60;
  NetworkSources sources;
};

// Time kept back from the run's limit for printing and saving the result.
inline constexpr double PRINT_RESERVE_SECONDS = 6;

// The checks, in this process. Returns the NetworkDetails map in JSON mode (also when silenced),
// an empty object in table mode.
nlohmann::ordered_json network_status(const NetworkStatusOptions& options);

// `doctor network status`: network_status in a child under the time limit ("Network status
// check"; a plain error line and exit 1 on time-out, exit 1 when the child failed).
void network_status_main(const NetworkStatusOptions& options);

struct NetworkAddressesOptions {
  std::string format = "table";
  std::string ingestra_url = utils::DEFAULT_INGESTRA_API_URL;
  std::optional<std::string> ingestra_s3_url;
  std::optional<std::string> cloud_provider;
  bool pretty = false;
  NetworkSources sources;
};
// `doctor network addresses`: the addresses a firewall must let through ("cloud" and "quorvan").
void get_addresses(const NetworkAddressesOptions& options);

}  // namespace vela::doctor
