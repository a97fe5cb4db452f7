#pragma once
// Monitoring agent diagnostics.
#include <optional>
#include <string>

#include "doctor/constants.hpp"

namespace vela::doctor {

struct MonitoringStatusOptions {
  std::optional<std::string> metrics;  // comma separated metric names
  std::string format = "table";
  std::string config = PROMETHEUS_CONFIG;
  std::string request_signer_config = REQUEST_SIGNER_CONFIG;
  std::optional<std::string> remote_write_url;
};
void monitoring_status(const MonitoringStatusOptions& options);

}  // namespace vela::doctor
