/*
 * Builds the Salt health reports by running Salt or salt-key, reading the JSON it writes into the
 * `salt` folder and writing report files under `report`. The node checks share run_node_check: it
 * takes a CheckLock on `.<type>.lock` in the data folder, then run_salt, read_salt_output into
 * SaltAnswers, and write_node_report, which streams one NodeStatus per minion. The installation
 * checks each take their own lock, parse their output into one message and write it.
 * generate_salt_service_ping_healthcheck then combines their results under a fourth lock. Errors
 * pass through report_error, which either logs them or throws utils::ExitRequest{1}.
 */
#include "nodestatus/reports/salt_report.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "nodestatus/json_mapping.hpp"
#include "nodestatus/reports/local_master.hpp"
#include "utils/exit_request.hpp"
#include "utils/json_writer.hpp"
#include "utils/logging.hpp"
#include "utils/program_runner.hpp"
#include "utils/replacement_file.hpp"
#include "utils/salt_runner.hpp"
#include "utils/text_format.hpp"
#include "utils/unique_fd.hpp"
#include "utils/version.hpp"

namespace vela::nodestatus {
namespace {

namespace fs = std::filesystem;
namespace pb = telemetry;

const utils::Logger& log() {
  static const utils::Logger logger("nodestatus.salt_report");
  return logger;
}

constexpr const char* kSaltFolder = "salt";
constexpr const char* kReportFolder = "report";
constexpr const char* kLocalMasterOutput = "salt_local_master_healthcheck_result.json";
constexpr const char* kLocalMasterReport = "salt_master_local_report.json";
constexpr const char* kMinionsOutput = "salt_minions_healthcheck_result.json";
constexpr const char* kMinionsReport = "salt_minions_report.json";
constexpr const char* kKeysOutput = "salt_keys_check_result.json";
constexpr const char* kKeysReport = "salt_keys_report.json";
constexpr const char* kSaltReport = "salt_report.json";
// The comma list handed to local_master_services_json; the report later keeps only entries with
// these three names, matched again from a separate set.
constexpr const char* kLocalMasterServices = "salt-master,salt-api,salt-bootstrap";
// Answers deeper than any message of the schema are refused before anything walks them.
constexpr std::size_t kMaxAnswerDepth = 100;

// Wall-clock Unix seconds for report timestamps, unlike the monotonic seconds SaltPingCache uses.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Quoted for a POSIX shell: the text between single quotes, each ' written as '\''.
std::string shell_quote(const std::string& value) {
  // For example, it's becomes 'it'\''s': the quote is closed, an escaped quote follows, and the
  // quote reopens.
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

std::vector<std::string> cmd_run_arguments(const std::string& remote_line, const fs::path& output) {
  // The remote line stays one argument and the target is not among these arguments;
  // read_salt_output reads the resulting file as one JSON object per line.
  return {"cmd.run", remote_line, "timeout=120", "--out=json", "--out-file=" + output.string(), "--out-indent=-1"};
}

std::string report_text(const google::protobuf::Message& message, bool pretty) {
  utils::JsonLayout layout;
  // Sorted keys fix the key order of every dump, which write_node_report depends on to place
  // "nodes" first.
  layout.indent = pretty ? 2 : -1;
  layout.sort_keys = true;
  return utils::dump_json(to_json(message), layout);
}

// A check's files are written by one process or request at a time: the scheduled commands and
// the monitor's on-demand refresh may run the same check at once. The lock lives in the data
// folder and is held from running Salt to writing the report.
class CheckLock {
 public:
  CheckLock(const fs::path& directory, const std::string& check) {
    const fs::path path = directory / ("." + check + ".lock");
    // O_NOFOLLOW refuses a symlink at the lock path; O_CLOEXEC closes the descriptor in the Salt
    // programs executed while it is held, so they cannot keep the lock alive past this object.
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // A lock file that cannot be opened only warns, and the check then runs without the lock.
    if (!fd_) {
      log().warning("Cannot lock " + path.string() + ": " + std::strerror(errno));
      return;
    }
    // The wait is retried only when a signal interrupts it; any other failure ends the loop and
    // the constructor returns.
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  utils::UniqueFd fd_;  // closing it releases the lock
};

// Logs and runs one Salt tool call as the health reports do; the caller judges by the output file.
void log_salt_result(const utils::CommandResult& result) {
  if (result.exit_status == 0) {
    log().debug(utils::success_message("[OK]"));
    return;
  }
  // On failure only the [FAILED] line reaches the error log; the output, error text and exit
  // status go to the debug log.
  log().error(utils::fail_message("[FAILED]"));
  log().debug("StdOut: \n" + result.standard_output);
  log().debug("StdErr: \n" + result.standard_error);
  log().debug("Exit code: \n" + std::to_string(result.exit_status));
}

// Runs Salt for a check whose output file is `output`. The last run's file is removed first, so a
// run that writes none gives no new report instead of the old answers with a fresh time.
// Returns whether the output file exists afterwards.
bool run_salt(const std::vector<std::string>& arguments, const fs::path& output, bool salt_key) {
  std::error_code ignored;
  // The error code keeps remove from throwing, and a file that is already missing is no error.
  fs::remove(output, ignored);
  log().debug(std::string(salt_key ? "Running salt-key command: " : "Running salt command: ") +
              utils::command_line_text(arguments));
  const utils::CommandResult result =
      salt_key ? utils::run_salt_key_command(arguments) : utils::run_salt_command(arguments);
  log_salt_result(result);
  // The exit status does not decide the result: a failed run that still wrote the file is read
  // like a good one.
  return fs::exists(output);
}

std::string no_output_error(const fs::path& output) {
  return "Salt wrote no output file " + output.string() + ": no new report";
}

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // Only a read error throws; an empty file gives an empty text, which the callers' JSON parse
  // then rejects.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return text.str();
}

// The answers of a Salt output file, minion by minion in the order they first appear.
class SaltAnswers {
 public:
  void set(const std::string& minion, Json answer) {
    // A repeated minion keeps its first position and only its answer is replaced: lines a, b, a
    // give the order a, b with the second answer for a.
    auto [it, added] = index_.emplace(minion, answers_.size());
    if (added) answers_.emplace_back(minion, std::move(answer));
    else answers_[it->second].second = std::move(answer);
  }
  // Returned by reference so write_node_report can release each answer in place.
  std::vector<std::pair<std::string, Json>>& entries() { return answers_; }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::string, Json>> answers_;
};

// One JSON object per non-blank line, minion to answer, a later line replacing an earlier
// answer. Throws for a line that is not a JSON object. Read line by line: the file may hold
// thousands of large answers.
SaltAnswers read_salt_output(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  SaltAnswers answers;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Blank lines, a lone carriage return included, are skipped but still counted, so the error
    // message gives the file's real line number.
    if (line.find_first_not_of(" \t\r\n\v\f") == std::string::npos) continue;
    // Parsed from the bytes, not the string's iterators, which the parser reads more slowly.
    Json object = Json::parse(line.data(), line.data() + line.size(), nullptr, false);
    if (object.is_discarded() || !object.is_object())
      throw std::runtime_error("line " + std::to_string(number) + " is not a JSON object");
    for (auto& [minion, answer] : object.items()) {
      // Kept as a text that reads as no valid answer: nothing walks the deep value again.
      if (deeper_than(answer, kMaxAnswerDepth)) answer = "answer nested too deeply";
      answers.set(minion, std::move(answer));
    }
  }
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return answers;
}

void set_detail(pb::NodeStatus& node, const std::string& check_type, const std::string& answer) {
  // The check type picks which detail message the answer's JSON text fills; an unknown type throws
  // logic_error, which node_status catches and turns into NOK.
  if (check_type == "service") from_json_text(answer, *node.mutable_servicesdetails());
  else if (check_type == "network") from_json_text(answer, *node.mutable_networkdetails());
  else if (check_type == "metering") from_json_text(answer, *node.mutable_meteringdetails());
  else if (check_type == "system-metrics") from_json_text(answer, *node.mutable_systemmetrics());
  else throw std::logic_error("unknown check type " + check_type);
}

pb::NodeStatus node_status(const std::string& minion, const Json& answer, const std::string& check_type) {
  pb::NodeStatus node;
  pb::StatusDetails* details = node.mutable_statusdetails();
  details->set_host(minion);
  // Every minion still gets a node with its host. On any failure the status is NOK and all four
  // detail fields are cleared, so a half-filled detail is never written.
  try {
    // The answer must be a JSON string holding the diagnostic's own JSON text. An answer cut for
    // depth is a plain text, so it passes this test and fails in from_json_text instead.
    if (!answer.is_string()) throw SchemaError("the answer is not a text");
    set_detail(node, check_type, answer.get_ref<const std::string&>());
    details->set_status(pb::OK);
  } catch (const std::exception& e) {
    log().error(std::string("Error occurred during read json string: ") + e.what());
    details->set_status(pb::NOK);
    node.clear_servicesdetails();
    node.clear_networkdetails();
    node.clear_meteringdetails();
    node.clear_systemmetrics();
  }
  return node;
}

// An error of an installation check: logged, then the end of the program with `exitOnError`.
[[noreturn]] void exit_after(const std::string& message) {
  log().error(message);
  // Throwing instead of exiting lets destructors such as CheckLock's run while the stack unwinds.
  throw utils::ExitRequest{1};
}

void report_error(bool exitOnError, const std::string& message) {
  if (exitOnError) exit_after(message);
  // Without exitOnError the message is only logged, and the caller returns its own empty result.
  log().error(message);
}

std::string load_error(const fs::path& path, const std::string& error) {
  return "Error occurred during load json file '" + path.string() + "': " + error;
}

std::string write_error(const fs::path& path, const std::string& error) {
  return "Error occurred during write json file '" + path.string() + "': " + error;
}

std::vector<std::string> string_list(const Json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  // A missing or null key gives an empty list. Any other non-array, or an element that is not a
  // text, throws and fails the whole key check.
  if (it == object.end() || it->is_null()) return out;
  if (!it->is_array()) throw std::runtime_error(std::string("\"") + key + "\" is not a list");
  for (const auto& v : *it) {
    if (!v.is_string()) throw std::runtime_error(std::string("\"") + key + "\" holds a value that is not a text");
    out.push_back(v.get<std::string>());
  }
  return out;
}

SaltStatusCheckConfig node_check(const fs::path& directory, const std::string& type, const std::string& remote_line,
                                 const char* output, const char* report) {
  // The output goes under salt/ and the report under report/ of the same directory; run_node_check
  // climbs back from the output path to that directory for its lock.
  const fs::path salt_output = directory / kSaltFolder / output;
  return SaltStatusCheckConfig(type, cmd_run_arguments(remote_line, salt_output), salt_output,
                               directory / kReportFolder / report);
}

// The NodeStatusReport of `head` with one node per answer, written node by node as
// report_text() would write the whole message ("nodes" is the first of its sorted keys), so a
// report of thousands of nodes is never held whole. Each answer is released once written.
void write_node_report(utils::ReplacementFile& out, const pb::NodeStatusReport& head,
                       std::vector<std::pair<std::string, Json>>& answers, const std::string& check_type, bool pretty) {
  const std::string rest = report_text(head, pretty);  // "{...}" without "nodes"
  // With no answers the head alone is the whole report.
  if (answers.empty()) {
    out.write(rest);
    return;
  }
  // A head with no fields dumps as {}, so nothing follows the closed list.
  const bool rest_empty = rest == "{}";
  out.write(pretty ? "{\n  \"nodes\": [\n" : "{\"nodes\": [");
  bool first = true;
  for (auto& [minion, answer] : answers) {
    std::string node = report_text(node_status(minion, answer, check_type), pretty);
    // Frees the minion's parsed answer at once, so only the remaining answers and the current
    // node's text stay in memory.
    answer = Json();
    if (pretty) {
      // In pretty mode each node line gets four more spaces, after every newline as well, to sit
      // inside the array at depth two.
      std::string indented = "    ";
      for (char c : node) {
        indented += c;
        if (c == '\n') indented += "    ";
      }
      node = std::move(indented);
    }
    if (!first) out.write(pretty ? ",\n" : ", ");
    out.write(node);
    first = false;
  }
  // substr(2) drops the head's opening brace and newline, and substr(1) below drops the brace
  // alone, so the head's own fields follow the closed list inside one object.
  if (pretty) out.write(rest_empty ? "\n  ]\n}" : "\n  ],\n" + rest.substr(2));
  else out.write(rest_empty ? "]}" : "], " + rest.substr(1));
}

}  // namespace

SaltStatusCheckConfig metering_check_config(const fs::path& directory) {
  return node_check(directory, "metering", "vela-doctor metering status --format json",
                    "salt_metering_healthcheck_result.json", "metering_report.json");
}

SaltStatusCheckConfig services_check_config(const fs::path& directory) {
  return node_check(directory, "service", "vela-doctor service status --format json",
                    "salt_services_healthcheck_result.json", "services_report.json");
}

SaltStatusCheckConfig network_check_config(const fs::path& directory, const NetworkCheckOptions& network) {
  std::string line = "vela-doctor network status --format json -s --ingestra-url " + shell_quote(network.ingestra_url);
  if (network.ingestra_s3_url) line += " --ingestra-s3-url " + shell_quote(*network.ingestra_s3_url);
  if (network.cloud_provider) line += " -c " + shell_quote(*network.cloud_provider);
  return node_check(directory, "network", line, "salt_network_healthcheck_result.json", "network_report.json");
}

SaltStatusCheckConfig system_metrics_check_config(const fs::path& directory) {
  return node_check(directory, "system-metrics", "vela-doctor system metrics --format json",
                    "salt_system_metrics_result.json", "system_metrics_report.json");
}

void run_node_check(const SaltStatusCheckConfig& check, bool pretty) {
  const fs::path& output = check.get_salt_output();
  CheckLock lock(output.parent_path().parent_path(), check.get_check_type());
  if (!run_salt(check.get_salt_command(), output, false)) {
    // A run without output logs the error and returns without exiting, so the previous report
    // stays in place.
    log().error(no_output_error(output));
    return;
  }
  try {
    SaltAnswers answers = read_salt_output(output);
    pb::NodeStatusReport head;
    head.set_velatelemetryversion(utils::get_binary_version());
    head.set_timestamp(now_seconds());
    utils::ReplacementFile report = utils::ReplacementFile::create(check.get_status_report_output());
    write_node_report(report, head, answers.entries(), check.get_check_type(), pretty);
    // commit() comes only after the last node, so a failure while writing reaches the catch before
    // it.
    report.commit();
  } catch (const std::exception& e) {
    // Any read, parse or write failure ends the program with status 1; node checks have no
    // log-only mode like the installation checks.
    exit_after(load_error(output, e.what()));
  }
}

void generate_metering_salt_healthcheck(const fs::path& directory, bool pretty) {
  run_node_check(metering_check_config(directory), pretty);
}

void generate_services_salt_healthcheck(const fs::path& directory, bool pretty) {
  run_node_check(services_check_config(directory), pretty);
}

void generate_network_salt_healthcheck(const fs::path& directory, const NetworkCheckOptions& network, bool pretty) {
  run_node_check(network_check_config(directory, network), pretty);
}

void generate_system_metrics_healthcheck(const fs::path& directory, bool pretty) {
  run_node_check(system_metrics_check_config(directory), pretty);
}

void generate_salt_healthcheck(const fs::path& directory, const std::vector<std::string>& filters,
                               const std::string& ingestraEndpoint, const std::optional<std::string>& ingestraS3Endpoint,
                               const std::optional<std::string>& cloudProvider, bool pretty) {
  for (const char* folder : {kSaltFolder, kReportFolder}) {
    std::error_code error;
    // The data folder itself must already exist. An existing subfolder is no error, because
    // create_directory then clears the error code.
    fs::create_directory(directory / folder, error);
    if (error) throw std::runtime_error("Cannot create " + (directory / folder).string() + ": " + error.message());
  }
  auto selected = [&](const char* name) {
    // Filters match exactly, and a name matching no check is ignored: a filter of "service" runs
    // nothing, since the services filter is "services".
    return filters.empty() || std::find(filters.begin(), filters.end(), name) != filters.end();
  };
  if (selected(METERING_FILTER)) generate_metering_salt_healthcheck(directory, pretty);
  if (selected(SERVICES_FILTER)) generate_services_salt_healthcheck(directory, pretty);
  if (selected(NETWORK_FILTER))
    generate_network_salt_healthcheck(directory, {ingestraEndpoint, ingestraS3Endpoint, cloudProvider}, pretty);
  if (selected(SYSTEM_METRICS_FILTER)) generate_system_metrics_healthcheck(directory, pretty);
}

std::optional<pb::SaltMasterHealth> generate_local_salt_master_healthcheck(const fs::path& directory, bool exitOnError,
                                                                           bool pretty) {
  CheckLock lock(directory, "salt-local-master");
  const fs::path output = directory / kSaltFolder / kLocalMasterOutput;
  try {
    // The local services answer is first written to the output file, then read back from that file
    // like the Salt-based outputs.
    const Json details = Json::parse(local_master_services_json(kLocalMasterServices));
    utils::replace_file(output, utils::dump_json(details, {.indent = 2, .sort_keys = true}));
  } catch (const utils::ExitRequest&) {
    // An ExitRequest from the calls above passes through as is instead of being logged as a write
    // error.
    throw;
  } catch (const std::exception& e) {
    report_error(exitOnError, write_error(output, e.what()));
  }
  // With exitOnError off, a failed write can leave an earlier output file in place, which is then
  // read; with no file at all the result is none.
  if (!fs::exists(output)) return std::nullopt;
  try {
    const Json details = Json::parse(read_whole_file(output));
    static const std::set<std::string> names = {"salt-master", "salt-api", "salt-bootstrap"};
    pb::SaltMasterHealth health;
    // A missing "services" key counts as an empty list and gives a health with no services.
    const Json services = details.value("services", Json::array());
    if (!services.is_array()) throw std::runtime_error("\"services\" is not a list");
    for (const auto& entry : services) {
      if (!entry.is_object()) throw std::runtime_error("a service entry is not a mapping");
      const std::string name = entry.value("name", "");
      // Entries with other names are skipped, a nameless one included, since its name defaults to
      // empty.
      if (!names.count(name)) continue;
      pb::ServiceStatus* status = health.add_services();
      status->set_name(name);
      // A missing status is read as UNKNOWN before enum_value converts it.
      status->set_status(enum_value<pb::HealthStatus>(entry.value("status", "UNKNOWN")));
    }
    health.set_timestamp(now_seconds());
    utils::replace_file(directory / kReportFolder / kLocalMasterReport, report_text(health, pretty));
    return health;
  } catch (const std::exception& e) {
    report_error(exitOnError, load_error(output, e.what()));
    return std::nullopt;
  }
}

std::optional<pb::SaltMinionsHealth> generate_salt_minions_healthcheck(const fs::path& directory, bool exitOnError,
                                                                       bool pretty) {
  CheckLock lock(directory, "salt-minions");
  const fs::path output = directory / kSaltFolder / kMinionsOutput;
  if (!run_salt({"test.ping", "--out=json", "--out-file=" + output.string(), "--out-indent=-1"}, output, false)) {
    report_error(exitOnError, no_output_error(output));
    return std::nullopt;
  }
  try {
    SaltAnswers answers = read_salt_output(output);
    pb::SaltMinionsHealth health;
    for (const auto& [minion, answer] : answers.entries()) {
      pb::StatusDetails* details = health.add_pingresponses();
      details->set_host(minion);
      // Only JSON true or the text "True" counts as an answer. Anything else, such as false or an
      // error text, becomes NOK with that answer as the reason: texts as they are, other values as
      // dumped JSON.
      const bool answered = answer == Json(true) || answer == Json("True");
      details->set_status(answered ? pb::OK : pb::NOK);
      if (!answered) details->set_statusreason(answer.is_string() ? answer.get<std::string>() : utils::dump_json(answer));
    }
    health.set_timestamp(now_seconds());
    utils::replace_file(directory / kReportFolder / kMinionsReport, report_text(health, pretty));
    return health;
  } catch (const std::exception& e) {
    report_error(exitOnError, load_error(output, e.what()));
    return std::nullopt;
  }
}

std::optional<pb::SaltKeys> generate_salt_keys_check(const fs::path& directory, bool exitOnError, bool pretty) {
  CheckLock lock(directory, "salt-keys");
  const fs::path output = directory / kSaltFolder / kKeysOutput;
  // The true flag selects the salt-key runner instead of salt.
  if (!run_salt({"-L", "--out=json", "--out-file=" + output.string(), "--out-indent=-1"}, output, true)) {
    report_error(exitOnError, no_output_error(output));
    return std::nullopt;
  }
  pb::SaltKeys keys;
  try {
    const Json listing = Json::parse(read_whole_file(output));
    if (!listing.is_object()) throw std::runtime_error("not a JSON object");
    // A missing or null list leaves its field empty, but any malformed list rejects the whole
    // listing.
    for (const auto& v : string_list(listing, "minions")) keys.add_accepted(v);
    for (const auto& v : string_list(listing, "minions_pre")) keys.add_unaccepted(v);
    for (const auto& v : string_list(listing, "minions_rejected")) keys.add_rejected(v);
    for (const auto& v : string_list(listing, "minions_denied")) keys.add_denied(v);
    keys.set_timestamp(now_seconds());
  } catch (const std::exception& e) {
    report_error(exitOnError, load_error(output, e.what()));
    return std::nullopt;
  }
  const fs::path report = directory / kReportFolder / kKeysReport;
  // The report write is caught apart from the parse, but it is logged with the same load message,
  // naming the report path.
  try {
    utils::replace_file(report, report_text(keys, pretty));
  } catch (const std::exception& e) {
    report_error(exitOnError, load_error(report, e.what()));
    return std::nullopt;
  }
  return keys;
}

std::optional<pb::SaltHealthReport> concat_master_and_minions_and_keys(
    const fs::path& directory, const std::optional<pb::SaltMasterHealth>& master,
    const std::optional<pb::SaltMinionsHealth>& minions, const std::optional<pb::SaltKeys>& keys, bool exitOnError,
    bool pretty) {
  pb::SaltHealthReport report;
  // A part that gave none leaves its field unset, so the combined report is still written with
  // whatever parts exist.
  if (master) *report.mutable_master() = *master;
  if (minions) *report.mutable_minions() = *minions;
  if (keys) *report.mutable_keys() = *keys;
  report.set_timestamp(now_seconds());
  report.set_velatelemetryversion(utils::get_binary_version());
  const fs::path path = directory / kReportFolder / kSaltReport;
  try {
    utils::replace_file(path, report_text(report, pretty));
  } catch (const std::exception& e) {
    report_error(exitOnError, write_error(path, e.what()));
    return std::nullopt;
  }
  return report;
}

std::optional<pb::SaltHealthReport> generate_salt_service_ping_healthcheck(const fs::path& directory, bool exitOnError,
                                                                           bool pretty) {
  // Each part takes and releases its own lock in turn, and the combined write takes a fourth, so
  // no two locks are held at once. With exitOnError, a failed part ends the program before the
  // later parts run.
  auto master = generate_local_salt_master_healthcheck(directory, exitOnError, pretty);
  auto minions = generate_salt_minions_healthcheck(directory, exitOnError, pretty);
  auto keys = generate_salt_keys_check(directory, exitOnError, pretty);
  CheckLock lock(directory, "salt-report");
  return concat_master_and_minions_and_keys(directory, master, minions, keys, exitOnError, pretty);
}

}  // namespace vela::nodestatus
