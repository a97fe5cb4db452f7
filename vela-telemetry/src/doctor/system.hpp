#pragma once
// System diagnostics: host metrics, top processes, the socket table.
#include <optional>
#include <string>

namespace vela::doctor {

struct SystemMetricsOptions {
  std::string format = "table";
  bool verbose = false;
  bool pretty = false;
};
void system_metrics(const SystemMetricsOptions& options);

struct SystemProcessOptions {
  int number = 10;  // top N consumers
  std::string format = "table";
  bool pretty = false;
};
void system_process(const SystemProcessOptions& options);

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
};
void system_connections(const SystemConnectionsOptions& options);

}  // namespace vela::doctor
