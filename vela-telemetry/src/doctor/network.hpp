#pragma once
// Network diagnostics: reachability of the endpoints a node depends on, and the address list a
// firewall must let through.
#include <optional>
#include <string>

#include "ingestra/endpoint.hpp"

namespace vela::doctor {

struct NetworkStatusOptions {
  std::string format = "table";
  std::optional<std::string> scan_neighbours;  // any value turns the ARP scan on
  bool skip_scan_neighbours = false;           // deprecated
  bool include_neighbours = false;
  std::string ingestra_url = ingestra::DEFAULT_INGESTRA_API_URL;
  std::optional<std::string> ingestra_s3_url;
  std::optional<std::string> cloud_provider;  // "AWS", "AZURE" or "GCP"
  bool pretty = false;
};
// The check runs in a child under utils::timeout's 60-second limit ("Network status check", status 1
// on timeout); the limit belongs here, not to the command line, so in-process callers choose.
void network_status(const NetworkStatusOptions& options);

struct NetworkAddressesOptions {
  std::string format = "table";
  std::string ingestra_url = ingestra::DEFAULT_INGESTRA_API_URL;
  std::optional<std::string> ingestra_s3_url;
  std::optional<std::string> cloud_provider;
  bool pretty = false;
};
void network_addresses(const NetworkAddressesOptions& options);

}  // namespace vela::doctor
