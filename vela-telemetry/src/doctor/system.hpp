#pragma once
// System diagnostics: host metrics, top processes, the socket table.
#include <filesystem>
#include <optional>
#include <string>

#include "procfs/host_roots.hpp"

namespace vela::doctor {

// Asked for the top consumers by argument vector, never through a shell.
inline const std::filesystem::path PS_PROGRAM = "/usr/bin/ps";

struct SystemMetricsOptions {
  std::string format = "table";
  bool verbose = false;
  bool pretty = false;
};
void system_metrics(const SystemMetricsOptions& options);

// The `number` processes using the most memory (as ps ranks them), with their CPU share, sizes,
// open files and connections. Shares are compared as numbers.
struct SystemProcessOptions {
  int number = 10;  // top N consumers; negative is an error
  std::string format = "table";
  bool pretty = false;
  procfs::HostRoots roots;
  std::filesystem::path ps = PS_PROGRAM;
};
void system_process(const SystemProcessOptions& options);

// Every TCP and UDP socket (IPv4 and IPv6) with its owner, counted by state and, with verbose,
// listed; each given filter must equal the record's text. A socket table the system refuses to
// show ends the command with status 1.
struct SystemConnectionsOptions {
  std::optional<std::string> pid;
  std::optional<std::string> raddr_ip;
  std::optional<std::string> raddr_port;
  std::optional<std::string> laddr_ip;
  std::optional<std::string> laddr_port;
  std::optional<std::string> status;  // connection state
  std::string format = "table";
  bool verbose = false;
  bool pretty = false;
  procfs::HostRoots roots;
};
void system_connections(const SystemConnectionsOptions& options);

}  // namespace vela::doctor
