#pragma once
// Logging agent diagnostics and repair.
#include <optional>
#include <string>

#include "ingestra/endpoint.hpp"

namespace vela::doctor {

struct FluentdStatusOptions {
  std::string format = "table";
  bool metering = false;
  std::string ingestra_url = ingestra::DEFAULT_INGESTRA_API_URL;
  std::optional<std::string> ingestra_s3_url;
};
void fluentd_status(const FluentdStatusOptions& options);

struct FluentdDoctorOptions {
  bool metering = false;
  int metering_buffer_limit_mb = 10;  // restart the agent above this
  std::string ingestra_url = ingestra::DEFAULT_INGESTRA_API_URL;
  std::optional<std::string> ingestra_s3_url;
};
void fluentd_doctor(const FluentdDoctorOptions& options);

}  // namespace vela::doctor
