/*
 * Reports the health of the installed logging agent and can act on it. fluentd_status picks the
 * agent flavour whose marker folder exists. It then gathers into one JSON object: the service
 * states (plus the metering service when requested or marked), a configuration marker, network
 * reachability from network_status, per-process details from the proc tree and ps, and buffer
 * folder sizes. Unless the format is json, it also prints each part as a table. troubleshoot runs
 * fluentd_status silently in json mode, walks its keys in a fixed order, stops at the first
 * failing step and may start or restart the service. fluentd_doctor turns troubleshoot's (code,
 * message) into an error log line and an ExitRequest.
 */
#include "doctor/fluentd.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "doctor/service.hpp"
#include "nodestatus/json_mapping.hpp"
#include "procfs/folder_sizes.hpp"
#include "procfs/processes.hpp"
#include "procfs/size_format.hpp"
#include "utils/agent_config_file.hpp"
#include "utils/exit_request.hpp"
#include "utils/logging.hpp"
#include "utils/logging_agent_config.hpp"
#include "utils/program_runner.hpp"
#include "utils/response_holder.hpp"
#include "utils/text_format.hpp"

namespace vela::doctor {
namespace {

using Json = nlohmann::ordered_json;

// Function-local static, so the logger is built on first use rather than during static
// initialisation of this file.
const utils::Logger& log() {
  static const utils::Logger logger("doctor.fluentd");
  return logger;
}

// Flavours are tried in their listed order and the first whose marker is a directory wins; a
// filesystem error counts as the marker being absent.
std::optional<AgentFlavour> installed_flavour(const FluentdSources& sources) {
  for (const auto& flavour : sources.flavours) {
    std::error_code ec;
    if (std::filesystem::is_directory(flavour.marker, ec)) return flavour;
  }
  return std::nullopt;
}

// In json mode the raw word stays as it is; otherwise "OK" becomes a success-coloured "[OK]" and
// any other word, e.g. "NOK", a fail-coloured "[NOK]".
std::string formatted_result(const std::string& result, bool json_mode) {
  if (json_mode) return result;
  return result == "OK" ? utils::success_message("[OK]") : utils::fail_message("[" + result + "]");
}

// The command line of a process as its arguments; none when it ended or cannot be read.
std::optional<std::vector<std::string>> process_arguments(const std::filesystem::path& proc, int pid) {
  // cmdline holds the arguments separated by NUL bytes; a process with an empty cmdline yields no
  // arguments and so nullopt.
  std::ifstream in(proc / std::to_string(pid) / "cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  if (args.empty()) return std::nullopt;
  return args;
}

// Descriptors that name regular files, as a process's open files are counted.
std::optional<int> open_file_count(const std::filesystem::path& proc, int pid) {
  const auto fd_dir = proc / std::to_string(pid) / "fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (!dir) return std::nullopt;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    // Skips "." and "..".
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    // One byte is left for the terminator; a failed read or a target not starting with '/'
    // (sockets, pipes) is not counted.
    const ssize_t n = ::readlink((fd_dir / entry->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0 || target[0] != '/') continue;
    target[n] = '\0';
    struct stat st {};
    // stat follows the link target, so only targets that still exist as regular files count;
    // devices and vanished files do not.
    if (::stat(target, &st) == 0 && S_ISREG(st.st_mode)) ++count;
  }
  ::closedir(dir);
  return count;
}

// (memory share, CPU share) of one process as ps reports them; none when ps has no answer.
std::optional<std::pair<std::string, std::string>> ps_shares(int pid) {
  // Worked case: output "  1.2  3.4\n" keeps its first line, loses the leading blanks, and has
  // blank runs turned into commas, giving "1.2,3.4". Any result without exactly one comma gives
  // nullopt.
  auto result = utils::run_program({.argv = {"ps", "-p", std::to_string(pid), "-o", "%mem,%cpu", "--no-headers"}});
  if (!result.succeeded()) return std::nullopt;
  std::string line = result.standard_output.substr(0, result.standard_output.find('\n'));
  line = std::regex_replace(std::regex_replace(line, std::regex("^\\s+"), ""), std::regex("\\s+"), ",");
  // Trailing blanks would leave a final comma, which is dropped before the comma count.
  if (!line.empty() && line.back() == ',') line.pop_back();
  const auto comma = line.find(',');
  if (comma == std::string::npos || line.find(',', comma + 1) != std::string::npos) return std::nullopt;
  return std::make_pair(line.substr(0, comma), line.substr(comma + 1));
}

Json agent_processes(const AgentFlavour& flavour, const procfs::HostRoots& roots) {
  Json processes = Json::array();
  std::vector<procfs::ProcessInfo> all;
  try {
    // A failure to list processes only logs at debug level and reports an empty process list.
    all = procfs::read_processes(roots);
  } catch (const std::exception& e) {
    log().debug(fmt::format("Cannot list processes: {}", e.what()));
    return processes;
  }
  int worker = 0;
  for (const auto& process : all) {
    const auto args = process_arguments(roots.proc, process.pid);
    // Only processes whose first argument equals the flavour's binary path exactly are reported.
    if (!args || (*args)[0] != flavour.binary.string()) continue;
    const auto open_files = open_file_count(roots.proc, process.pid);
    if (!open_files) continue;  // ended during the walk
    // The process without "--under-supervisor" among its later arguments is taken as the
    // supervisor; the others are workers.
    const bool supervisor = std::find(args->begin() + 1, args->end(), "--under-supervisor") == args->end();
    Json record = Json::object();
    record["pid"] = process.pid;
    if (auto shares = ps_shares(process.pid)) {
      record["memory_percent"] = shares->first;
      record["cpu_percent"] = shares->second;
    }
    // vsz and rss are multiplied by 1024 into bytes, the unit sizeof_fmt formats below.
    record["vms"] = process.vsz * 1024;
    record["rss"] = process.rss * 1024;
    record["number_of_open_files"] = *open_files;
    record["supervisor"] = supervisor;
    // Workers are numbered in listing order from 1 ("Agent #1", "Agent #2"); the supervisor does
    // not advance the count.
    record["name"] = supervisor ? std::string("Supervisor") : "Agent #" + std::to_string(++worker);
    processes.push_back(std::move(record));
  }
  return processes;
}


// Network keys taken over into "networkDetails", with their table labels.
struct NetworkKey {
  const char* source;
  const char* key;
  const char* label;
};
// source is the key in network_status's answer and key the name written into networkDetails; only
// the ADLS entry is renamed, to the "abfsAccessible" that troubleshoot reads.
constexpr NetworkKey kNetworkKeys[] = {
    {"s3Accessible", "s3Accessible", "S3 Accessible"},
    {"stsAccessible", "stsAccessible", "STS Accessible"},
    {"adlsV2Accessible", "abfsAccessible", "ABFS Accessible"},
    {"gcsAccessible", "gcsAccessible", "GCS Accessible"},
    {"ingestraAccessible", "ingestraAccessible", "Ingestra API Accessible"},
    {"ingestraS3Accessible", "ingestraS3Accessible", "Ingestra S3 API Accessible"},
};

// The first matching output key decides, in this order: s3_bucket gives AWS, azure_storage_account
// AZURE, bucket GCP; none gives nullopt.
std::optional<std::string> cloud_provider(const std::vector<std::filesystem::path>& agent_dirs) {
  const utils::LoggingAgentConfigHolder agent(agent_dirs);
  const auto& outputs = agent.get_output_configs();
  if (outputs.count("s3_bucket")) return "AWS";
  if (outputs.count("azure_storage_account")) return "AZURE";
  if (outputs.count("bucket")) return "GCP";
  return std::nullopt;
}

}  // namespace

// Sizes each direct subfolder except "pos", sorted by name so the keys come out in a stable order.
// An unreadable folder gives an empty object, and the walk stops at the first iteration error.
nlohmann::ordered_json buffer_sizes(const std::filesystem::path& log_folder) {
  nlohmann::ordered_json buffers = nlohmann::ordered_json::object();
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(log_folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // The symlink test comes first because is_directory follows links, so a link to a folder would
    // otherwise be sized.
    if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (name != "pos") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) buffers[name] = procfs::folder_size(log_folder / name);
  return buffers;
}

Json fluentd_status(const FluentdStatusOptions& options) {
  const bool json_mode = options.format == "json";
  Json result = Json::object();
  // Seconds since the epoch, set before any check so even the not-installed answer carries it.
  result["timestamp"] = static_cast<std::int64_t>(std::time(nullptr));
  const auto flavour = installed_flavour(options.sources);
  std::error_code ec;
  // Metering is on when asked for or when its marker exists; an error checking the marker counts
  // as absent.
  const bool metering = options.metering || std::filesystem::exists(options.sources.metering_marker, ec);
  // Without a flavour the result holds only the timestamp; troubleshoot recognises this by the
  // missing "loggingServiceName".
  if (!flavour) {
    if (!json_mode) log().info("Logging agent does not exist.");
    return result;
  }
  result["loggingServiceName"] = flavour->service;

  const auto config = utils::read_config_file(flavour->config_file);
  // Unlike the other parts, a missing agent configuration file throws instead of being reported in
  // the result.
  if (!config) throw std::runtime_error("Cannot read " + flavour->config_file.string() + ": no such file");
  // The marker may appear anywhere in the file; "OK" or "NOK" is recorded raw.
  const bool salt_configured = config->find("CONFIGURED BY SALT") != std::string::npos;
  const std::string salt_word = salt_configured ? "OK" : "NOK";

  // Services
  std::vector<std::string> services = {flavour->service};
  if (metering) services.emplace_back(METERING_SERVICE);
  Json states = Json::array();
  std::vector<utils::TableRow> service_rows;
  DoctorService checker(options.format, false, {.roots = options.sources.roots});
  for (const auto& service : services) {
    // The checker's word goes unchanged into both the JSON state and the table row.
    const std::string word = checker.get_service_report_by_name(service);
    states.push_back({{"name", service}, {"status", word}});
    service_rows.push_back({service, word});
  }
  result["loggingServiceStates"] = states;
  result["saltConfigured"] = salt_word;
  if (!json_mode) {
    log().info("Logging agent service details:");
    // The marker row is added to the text table only; the JSON keeps the raw word under
    // "saltConfigured".
    service_rows.push_back({"salt configured", formatted_result(salt_word, false)});
    log().info(utils::format_table(service_rows, {}));
  }

  // Network
  Json network_answer;
  bool network_failed = false;
  try {
    NetworkStatusOptions network;
    // Network checks run quietly in json mode and skip the neighbour scan and the connectivity
    // report, so only the reachability keys matter here.
    network.format = "json";
    network.silenced = true;
    network.skip_scan_neighbours = true;
    network.skip_tethra = true;
    network.ingestra_url = options.ingestra_url;
    network.ingestra_s3_url = options.ingestra_s3_url;
    network.cloud_provider = cloud_provider(options.sources.network.logging_agent_dirs);
    network.sources = options.sources.network;
    network_answer = network_status(network);
    // The parsed value is discarded: this only checks the answer's shape, and a mismatch throws,
    // marking the network part failed.
    nodestatus::parse_json<telemetry::NetworkDetails>(network_answer);
  } catch (const std::exception& e) {
    log().debug(fmt::format("Network checks failed: {}", e.what()));
    network_failed = true;
  } catch (const utils::ExitRequest&) {
    // A connectivity configuration it may not read (already logged): only the network part fails.
    network_failed = true;
  }
  Json details = Json::object();
  std::vector<utils::TableRow> network_rows;
  // Keys that are missing or not text are skipped, so networkDetails may hold only some of the six
  // keys.
  if (!network_failed) {
    for (const auto& key : kNetworkKeys) {
      auto it = network_answer.find(key.source);
      if (it == network_answer.end() || !it->is_string()) continue;
      // In text mode the stored values are the coloured "[OK]" forms; troubleshoot asks for json
      // mode so it can compare raw "OK"/"NOK".
      const std::string word = formatted_result(it->get<std::string>(), json_mode);
      details[key.key] = word;
      network_rows.push_back({key.label, word});
    }
  }
  result["networkDetails"] = details;
  if (!json_mode) {
    if (!network_rows.empty()) {
      log().info("Network checks:");
      log().info(utils::format_table(network_rows, {}));
    } else {
      // No rows without a failure means network_status returned none of the listed keys, reported
      // as skipped.
      log().info(network_failed ? "Network checks failed." : "Network checks skipped.");
    }
  }

  // Processes
  result["processes"] = agent_processes(*flavour, options.sources.roots);
  if (!json_mode) {
    for (const auto& process : result["processes"]) {
      log().info(fmt::format("Logging process '{}':", process["name"].get<std::string>()));
      std::vector<utils::TableRow> rows = {{"PID", process["pid"].get<int>()}};
      if (process.contains("cpu_percent")) rows.push_back({"CPU", process["cpu_percent"].get<std::string>()});
      if (process.contains("memory_percent")) rows.push_back({"Memory", process["memory_percent"].get<std::string>()});
      // Sizes are read as double because sizeof_fmt takes a double.
      rows.push_back({"VMS", procfs::sizeof_fmt(process["vms"].get<double>())});
      rows.push_back({"RSS", procfs::sizeof_fmt(process["rss"].get<double>())});
      rows.push_back({"Open files", process["number_of_open_files"].get<int>()});
      log().info(utils::format_table(rows, {}));
    }
  }

  // Buffers
  result["buffers"] = buffer_sizes(flavour->log_folder);
  if (json_mode) {
    // In json mode the whole result is printed once here, and only when not silenced.
    if (!options.silenced) log().info(utils::ResponseHolder(result).to_json());
  } else if (!result["buffers"].empty()) {
    std::vector<utils::TableRow> rows;
    for (const auto& [name, size] : result["buffers"].items()) rows.push_back({name, procfs::sizeof_fmt(size.get<double>())});
    log().info("Size of buffers:");
    log().info(utils::format_table(rows, {}));
  }
  return result;
}

std::pair<int, std::string> troubleshoot(const FluentdDoctorOptions& options) {
  const std::string ok = utils::success_message("OK");
  const std::string nok = utils::fail_message("NOK");
  log().info("Running logging agent checks ...");
  FluentdStatusOptions status_options;
  // json and silenced make fluentd_status print nothing and return raw words that the comparisons
  // below expect.
  status_options.format = "json";
  status_options.silenced = true;
  status_options.metering = options.metering;
  status_options.ingestra_url = options.ingestra_url;
  status_options.ingestra_s3_url = options.ingestra_s3_url;
  status_options.sources = options.sources;
  const Json status = fluentd_status(status_options);

  // Not installed: code 0 with a message, which fluentd_doctor still logs as an error.
  if (!status.contains("loggingServiceName")) {
    log().info("Logging agent installed ... " + nok);
    return {0, "Logging agent is not installed, skipping status checks"};
  }
  const std::string service = status["loggingServiceName"].get<std::string>();
  log().info("Logging agent installed ... " + ok);
  log().info("Logging agent found: " + service);
  // Without the configuration marker the checks stop with code 0 and no message.
  if (status["saltConfigured"] != "OK") {
    log().info("Logging agent configured by Salt ... " + nok);
    return {0, ""};
  }
  log().info("Logging agent configured by Salt ... " + ok);

  bool metering_present = false, metering_running = false, agent_running = false;
  // A metering state exists only when fluentd_status added the metering service, so
  // metering_present mirrors that choice.
  for (const auto& state : status["loggingServiceStates"]) {
    if (state["name"] == METERING_SERVICE) {
      metering_present = true;
      metering_running = state["status"] == "OK";
    }
    if (state["name"] == service) agent_running = state["status"] == "OK";
  }
  // A stopped metering service is the only outcome that returns a non-zero code.
  if (metering_present && !metering_running) {
    log().info("Metering agent service status ... " + nok);
    return {1, "Please configure and start metering heartbeat process properly. Exiting ..."};
  }
  // A stopped agent is started and the remaining checks are skipped; the systemctl result is not
  // checked.
  if (!agent_running) {
    log().info("Logging agent service status ... " + nok);
    log().info(fmt::format("Starting {} ...", service));
    utils::run_program({.argv = {"systemctl", "start", service}});
    return {0, ""};
  }
  log().info("Logging agent service status ... " + ok);

  const Json& network = status["networkDetails"];
  const std::pair<const char*, const char*> checks[] = {{"s3Accessible", "S3 endpoint accessibility ... {}"},
                                                        {"abfsAccessible", "ABFS endpoint accessibility ... {}"},
                                                        {"gcsAccessible", "GCS endpoint accessibility ... {}"},
                                                        {"ingestraAccessible", "Ingestra API endpoint accessibility ... {}"}};
  for (const auto& [key, message] : checks) {
    auto it = network.find(key);
    if (it == network.end()) continue;
    // Values other than "OK" or "NOK" print no line for that endpoint.
    if (*it == "OK") log().info(fmt::format(fmt::runtime(message), ok));
    if (*it == "NOK") log().info(fmt::format(fmt::runtime(message), nok));
  }
  // A missing key counts as reachable; only an explicit "NOK" blocks the restart below.
  const bool ingestra_reachable = network.value("ingestraAccessible", "") != "NOK";

  bool too_large = false;
  const Json& buffers = status["buffers"];
  if (auto it = buffers.find(METERING_BUFFER); it != buffers.end()) {
    const auto size = it->get<std::uint64_t>();
    // The megabyte limit is converted to bytes, e.g. 100 becomes 104857600. A buffer exactly at
    // the limit already fails.
    const auto limit = static_cast<std::uint64_t>(options.metering_buffer_limit_mb) * 1048576;
    if (limit <= size) {
      log().info("Metering buffer size check ... " + nok);
      log().info(fmt::format("Metering buffer size is too large ({}, limit: {} MB)",
                             procfs::sizeof_fmt(static_cast<double>(size)), options.metering_buffer_limit_mb));
      too_large = true;
    } else {
      log().info(fmt::format("Metering buffer size check (limit: {} MB)... {}", options.metering_buffer_limit_mb, ok));
    }
  }
  // The agent is restarted only when metering is on, its buffer is too large and the API is
  // reachable; otherwise the outcome is code 0 after at most the advice line.
  if (metering_present && too_large) {
    if (ingestra_reachable) {
      log().info(fmt::format("Restarting {} ...", service));
      utils::run_program({.argv = {"systemctl", "restart", service}});
      return {0, ""};
    }
    log().info("Metering buffer size is too large, but Ingestra API is also not accessible, fix that one first.");
  }
  return {0, ""};
}

void fluentd_doctor(const FluentdDoctorOptions& options) {
  // Any non-empty message is logged as an error, even when the code is 0.
  const auto [code, message] = troubleshoot(options);
  if (!message.empty()) log().error(message);
  // A non-zero code leaves through ExitRequest instead of returning.
  if (code != 0) throw utils::ExitRequest{code};
}

}  // namespace vela::doctor
