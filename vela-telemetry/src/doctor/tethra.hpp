#pragma once
// The connectivity agent (tethra): a status check and a support report (result files, a traffic
// capture and the agents' logs in one zip archive).
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "doctor/constants.hpp"
#include "doctor/network_probes.hpp"

namespace vela::doctor {

inline constexpr const char* CONNECTIVITY_RESULT_FILE = "connectivity_check.txt";
inline constexpr const char* SERVICE_RESULT_FILE = "autossh_service_check.txt";
inline constexpr const char* PROXY_RESULT_FILE = "proxy_check.txt";
inline constexpr const char* CAPTURE_FILE = "tcpdump_output.pcap";

// Files copied into the report when they exist, in this order.
inline const std::vector<std::filesystem::path> TETHRA_REPORT_FILES = {
    "/var/log/messages",
    "/var/log/autossh-GATEWAY.log",
    "/var/log/autossh-KNOX.log",
    "/var/log/socket_wait_cleanup.log",
    "/vela/bin/reverse-tunnel-values-GATEWAY.sh",
    "/vela/bin/reverse-tunnel-values-KNOX.sh",
    "/var/log/tethrav2-inverting-proxy-agent.log",
    "/var/log/skyhop/access.log",
    "/var/log/skyhop/out.log",
};

// What the report reads and where it stages its files; fixed on a node.
struct TethraSources {
  TethraFiles files;
  std::vector<std::filesystem::path> collected = TETHRA_REPORT_FILES;
  std::filesystem::path temp_root = "/tmp";  // the private staging folder is made below it
  // The capture runs twenty of these steps, a dot after each (60 seconds in all).
  std::chrono::milliseconds capture_step{3000};
};

struct TethraReportOptions {
  std::string output = TETHRA_REPORT_NAME;  // archive path without the .zip extension
  bool skip_tcpdump = false;
  TethraSources sources;
};
// Exit status 1 without a tethra configuration or when the archive cannot be written; the
// staging folder is removed on every path, SIGINT and SIGTERM included.
void tethra_report(const TethraReportOptions& options);

struct TethraStatusOptions {
  TethraSources sources;
};
void tethra_status(const TethraStatusOptions& options);

// A capture filter word: a host name or an IP literal; a port: digits only.
bool is_capture_host(const std::string& host);
bool is_capture_port(const std::string& port);

}  // namespace vela::doctor
