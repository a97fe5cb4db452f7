#pragma once
// The Salt health reports, made on the Salt master host: the four node checks (metering,
// services, network, system metrics) run as `vela-doctor` diagnostics on every minion through
// Salt and gathered into one NodeStatusReport each, and the three checks of the Salt
// installation (local master services, minion ping, minion keys) with their combined report.
// Every report file is replaced by rename, never written in place.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nodestatus/schema.hpp"

namespace vela::nodestatus {

inline constexpr const char* NODESTATUS_DATA_DIR = "/var/lib/vela-nodestatus";

// The ones `nodestatus collect --filter` names.
inline constexpr const char* METERING_FILTER = "metering";
inline constexpr const char* SERVICES_FILTER = "services";
inline constexpr const char* NETWORK_FILTER = "network";
inline constexpr const char* SYSTEM_METRICS_FILTER = "system-metrics";

// The network check's values for the remote command line.
struct NetworkCheckOptions {
  std::string ingestra_url;
  std::optional<std::string> ingestra_s3_url;
  std::optional<std::string> cloud_provider;
};

// One of the four node checks: what Salt runs and where its output and its report go.
class SaltStatusCheckConfig {
 public:
  SaltStatusCheckConfig(std::string check_type, std::vector<std::string> salt_command,
                        std::filesystem::path salt_output, std::filesystem::path status_report_output)
      : check_type_(std::move(check_type)),
        salt_command_(std::move(salt_command)),
        salt_output_(std::move(salt_output)),
        status_report_output_(std::move(status_report_output)) {}

  // "metering", "service", "network" or "system-metrics".
  const std::string& get_check_type() const { return check_type_; }
  // The arguments after the `salt` tool and its target.
  const std::vector<std::string>& get_salt_command() const { return salt_command_; }
  const std::filesystem::path& get_salt_output() const { return salt_output_; }
  const std::filesystem::path& get_status_report_output() const { return status_report_output_; }

 private:
  std::string check_type_;
  std::vector<std::string> salt_command_;
  std::filesystem::path salt_output_;
  std::filesystem::path status_report_output_;
};

SaltStatusCheckConfig metering_check_config(const std::filesystem::path& directory);
SaltStatusCheckConfig services_check_config(const std::filesystem::path& directory);
SaltStatusCheckConfig network_check_config(const std::filesystem::path& directory, const NetworkCheckOptions& network);
SaltStatusCheckConfig system_metrics_check_config(const std::filesystem::path& directory);

// `vela-telemetry nodestatus collect`: creates "salt" and "report" under the directory, then runs
// the checks that `filters` selects (empty: all) in the order metering, services, network,
// system metrics.
void generate_salt_healthcheck(const std::filesystem::path& directory, const std::vector<std::string>& filters,
                               const std::string& ingestraEndpoint,
                               const std::optional<std::string>& ingestraS3Endpoint,
                               const std::optional<std::string>& cloudProvider, bool pretty);

void generate_metering_salt_healthcheck(const std::filesystem::path& directory, bool pretty);
void generate_services_salt_healthcheck(const std::filesystem::path& directory, bool pretty);
void generate_network_salt_healthcheck(const std::filesystem::path& directory, const NetworkCheckOptions& network,
                                       bool pretty);
void generate_system_metrics_healthcheck(const std::filesystem::path& directory, bool pretty);

// Runs one node check; an output that cannot be read or a report that cannot be written ends the
// program with status 1 (utils::ExitRequest) after the error line.
void run_node_check(const SaltStatusCheckConfig& check, bool pretty);

// The Salt installation checks. With `exitOnError` an error ends the program with status 1;
// without it the error is logged and the result is none.
std::optional<telemetry::SaltMasterHealth> generate_local_salt_master_healthcheck(
    const std::filesystem::path& directory, bool exitOnError = true, bool pretty = false);
std::optional<telemetry::SaltMinionsHealth> generate_salt_minions_healthcheck(const std::filesystem::path& directory,
                                                                              bool exitOnError = true,
                                                                              bool pretty = false);
std::optional<telemetry::SaltKeys> generate_salt_keys_check(const std::filesystem::path& directory,
                                                            bool exitOnError = true, bool pretty = false);
// The local master check, the minion ping and the key check in this order, then their combined
// report. Also the monitor's on-demand refresh (exitOnError and pretty false).
std::optional<telemetry::SaltHealthReport> generate_salt_service_ping_healthcheck(
    const std::filesystem::path& directory, bool exitOnError = true, bool pretty = false);
std::optional<telemetry::SaltHealthReport> concat_master_and_minions_and_keys(
    const std::filesystem::path& directory, const std::optional<telemetry::SaltMasterHealth>& master,
    const std::optional<telemetry::SaltMinionsHealth>& minions, const std::optional<telemetry::SaltKeys>& keys,
    bool exitOnError = true, bool pretty = false);

}  // namespace vela::nodestatus
