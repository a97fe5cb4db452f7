#pragma once
// Metering diagnostics: heartbeat status, Salt-wide health checks, heartbeat (re)processing.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "doctor/constants.hpp"
#include "doctor/service.hpp"
#include "ingestra/put_record.hpp"
#include "utils/connection.hpp"
#include "utils/doctor_status.hpp"
#include "utils/salt_runner.hpp"

namespace vela::doctor {

inline constexpr const char* HEARTBEAT_JSON_FILE = "/var/log/metering/heartbeats.json";
inline constexpr const char* HEARTBEAT_CONF = "/etc/metering/generate_heartbeats.ini";
inline constexpr const char* METERING_OPENMETRICS_FILE = "doctor_metering.prom";
inline constexpr const char* METERING_METRIC_PREFIX = "vela_doctor_metering_";
// A batch of heartbeat lines stays this far below the inline record limit.
inline constexpr std::size_t METERING_RECORD_WEIGHT_LIMIT = 599 * 1024;

// Which logging agent ships the heartbeats, and where it keeps its files.
struct LoggingAgentFlavour {
  std::string service;                     // "vela-logging-agent" or "td-agent"
  std::filesystem::path metering_conf;     // its metering output configuration
  std::filesystem::path log_folder;        // holds "pos" and the "metering_ingestra" buffer
};
// vela-logging-agent when "<etc>/vela-logging-agent" exists, else td-agent when "<etc>/td-agent"
// exists, else vela-logging-agent.
LoggingAgentFlavour logging_agent_flavour(const std::filesystem::path& etc = "/etc",
                                          const std::filesystem::path& var_log = "/var/log");

// The ingestion settings of the agent's metering output; all empty when the file is missing.
struct MeteringIngestraSettings {
  std::string endpoint, proxy_url, proxy_username, proxy_password;
  std::string headers;  // "name:value" pairs joined by ","
  std::string stream_name;
  std::optional<std::filesystem::path> credential_file;
  std::string profile = ingestra::DEFAULT_PROFILE;
  std::string access_key_field = "ingestra_access_key_id";
  std::string private_key_field = "ingestra_access_secret_key";
};
// `credential_file`, when a caller gives one, wins over the file's own with the default profile
// and key fields.
MeteringIngestraSettings read_metering_ingestra_settings(
    const std::filesystem::path& metering_conf,
    const std::optional<std::filesystem::path>& credential_file = std::nullopt);

// The heartbeat event file and its rotated siblings: every file in its folder whose name starts
// with its name.
std::vector<std::filesystem::path> heartbeat_files(const std::filesystem::path& heartbeat_json_file);

struct HeartbeatFileInfo {
  std::filesystem::path file;
  std::uint64_t row_count = 0;                         // line feed bytes
  std::optional<std::int64_t> first_event_seconds;     // the first line's "timestamp" / 1000
};
// Counts lines in chunks without parsing them; reads only the first line as JSON.
HeartbeatFileInfo heartbeat_file_info(const std::filesystem::path& file);

// Health words of the status document that the OpenMetrics file carries.
struct MeteringHealth {
  std::string ingestra_reachable = "UNKNOWN", ingestra_test_response = "UNKNOWN", logging_agent_config = "UNKNOWN",
              logging_service_running = "UNKNOWN", heartbeat_config = "UNKNOWN", heartbeat_agent_running = "UNKNOWN";
};
struct MeteringMetrics {
  std::optional<std::string> endpoint, proxy_url;  // both, or no details line
  std::uint64_t heartbeat_event_count = 0;
  MeteringHealth health;
};
// The OpenMetrics text: no HELP or TYPE lines; each line ends with a line feed.
std::string metering_openmetrics_text(const MeteringMetrics& metrics);
// Replaces "doctor_metering.prom" in the folder (nothing when the folder is missing): stale
// temporary files of earlier runs are removed, the text goes to "doctor_metering.prom.<pid>",
// which is renamed over the old file while it still exists. Throws std::runtime_error naming the
// file when it cannot be written.
void save_openmetrics_format(const MeteringMetrics& metrics, const std::filesystem::path& metrics_folder);

// The program that reads the change time of /proc (the boot time); run by its full path, as root.
inline constexpr const char* STAT_PROGRAM = "/usr/bin/stat";

// Where `status` looks. The defaults are the node's; tests point them at their own folders.
struct MeteringStatusSources {
  std::filesystem::path etc = "/etc", var_log = "/var/log";  // decide the logging agent flavour
  std::filesystem::path heartbeat_json_file = HEARTBEAT_JSON_FILE;
  std::filesystem::path heartbeat_conf = HEARTBEAT_CONF;
  std::optional<std::filesystem::path> credential_file;  // none: the one the configuration names
  ServiceCheckSettings services;
  std::filesystem::path stat = STAT_PROGRAM;
  std::filesystem::path log_folder = utils::DOCTOR_LOG_FOLDER;  // the "metering" status file goes below
  std::filesystem::path no_proxy_file = utils::NO_PROXY_FILE;
  ingestra::SystemPaths system_paths;
};

struct MeteringStatusOptions {
  std::string format = "table";  // "json" (any case) asks for the JSON document
  std::string metrics_folder = METRICS_FOLDER;
  bool pretty = false;
  double time_limit_seconds = 60;
  MeteringStatusSources sources;
};
// The check itself, in this process: tables, or in JSON mode the MeteringDetails document with
// every field on standard output (and nothing else there), the "metering" status file and the
// OpenMetrics file. Returns the document (empty in table mode).
nlohmann::ordered_json metering_status_check(const MeteringStatusOptions& options);
// `doctor metering status`: the check in a child under utils::timeout's limit ("Metering status
// check", status 1 on timeout or when the child dies), with the format handed over so a JSON run
// reports its timeout as one JSON line.
void metering_status(const MeteringStatusOptions& options);

// "Running salt command: ..." and the outcome: "[OK]", or "[FAILED]" at error level with the
// captured output, error output and exit status. Argument-list form only: no shell on the master.
utils::CommandResult run_and_log_salt_command(const std::vector<std::string>& arguments,
                                              const utils::SaltSetup& salt = {});

inline constexpr const char* SALT_METERING_RESULT_FILE = "salt_metering_healthcheck_result.json";
inline constexpr const char* METERING_HEALTH_REPORT_FILE = "metering_health_status.json";
struct MeteringSaltHealthcheckOptions {
  std::string directory;  // must exist; receives Salt's output and the merged report
  utils::SaltSetup salt;
};
// Runs the JSON status on every minion and writes {"nodes": [...], "timestamp": ...} (indented,
// keys sorted, replaced atomically). Ends with status 1 when Salt left no readable result.
void metering_salt_healthcheck(const MeteringSaltHealthcheckOptions& options);
// The report's node list from the text of Salt's result file: one object of minion ids to the
// text each printed (several such objects one after another are merged). Throws
// std::runtime_error when the text holds no such object.
nlohmann::ordered_json metering_health_nodes(const std::string& salt_output);

// The weight of one heartbeat line (line end included) against METERING_RECORD_WEIGHT_LIMIT: a
// fixed part and the characters by the widest one among them. Bytes that are not UTF-8 weigh as
// the widest characters.
std::size_t heartbeat_line_weight(std::string_view line);

struct MeteringProcessAllOptions {
  std::filesystem::path heartbeat_json_file = HEARTBEAT_JSON_FILE;
  std::optional<std::filesystem::path> logging_agent_conf;  // none: the installed agent's
  std::optional<std::filesystem::path> credential_file;     // none: the one the configuration names
  ingestra::SystemPaths system_paths;
};
// Sends every heartbeat line, oldest file first, in records below the weight limit; a buffer never
// spans files. Ends with status 1 (saying how many records went) when no endpoint is configured
// or a send fails.
void metering_process_all(const MeteringProcessAllOptions& options);

// The remote text of the second step: it runs in each minion's shell, so each minion decides
// its own agent flavour.
inline constexpr const char* METERING_REPROCESS_CLEANUP =
    "if [ -d /etc/td-agent ]; then "
    "rm -r /var/log/td-agent/pos/metering.json.pos && rm -rf /var/log/td-agent/metering_ingestra/**; "
    "else "
    "rm -r /var/log/vela-logging-agent/pos/metering.json.pos && rm -rf /var/log/vela-logging-agent/metering_ingestra/**; "
    "fi";
struct MeteringReprocessOptions {
  utils::SaltSetup salt;
};
// Stops the agents, drops their heartbeat position and metering buffer, starts them again; each
// step on every minion, each reported, a failed one does not stop the next. Always returns.
void metering_reprocess(const MeteringReprocessOptions& options);

}  // namespace vela::doctor
