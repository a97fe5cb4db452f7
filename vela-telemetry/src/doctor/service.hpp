#pragma once
// Service diagnostics: status of the node's services and the systemd resource report.
#include <optional>
#include <string>

namespace vela::doctor {

struct ServiceStatusOptions {
  std::string format = "table";
  bool pretty = false;
  std::optional<std::string> names;  // filter
};
void service_status(const ServiceStatusOptions& options);

struct ServiceSystemdOptions {
  std::string format = "table";
  bool pretty = false;
  std::optional<std::string> names;        // filter
  std::optional<std::string> metrics_dir;  // also written there in OpenMetrics format
};
void service_systemd(const ServiceSystemdOptions& options);

}  // namespace vela::doctor
