/*
 * Decides whether services run by matching each name as a POSIX basic regular expression against
 * the host's process lines. Results are reported as tables or as a ServicesDetails JSON document.
 * ProcessTable reads /proc once and drops lines belonging to this program and to grep. TableLoan
 * points shared_table_ at one table while it lives, so collect() and get_service_report_by_list()
 * reuse a single listing across many names. collect() picks the groups from the host name and from
 * marker paths, run() logs and saves the JSON, and systemd_report logs systemctl exit statuses.
 */
#include "doctor/service.hpp"

#include <regex.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "nodestatus/nodestatus.pb.h"
#include "procfs/processes.hpp"
#include "utils/host_name.hpp"
#include "utils/logging.hpp"
#include "utils/message_map.hpp"
#include "utils/response_holder.hpp"
#include "utils/run_command.hpp"
#include "utils/text_format.hpp"
#include "utils/version.hpp"

namespace vela::doctor {
namespace {

using ServiceList = google::protobuf::RepeatedPtrField<telemetry::ServiceStatus>;

const utils::Logger& logger() {
  static const utils::Logger log("doctor.service");
  return log;
}

// Lines of the checker itself (and of a grep that an operator runs beside it) never count.
constexpr std::string_view OWN_LINE_WORDS[] = {"grep", "vela-telemetry", "vela-doctor"};

const std::vector<std::string> TABLE_HEADERS = {"ServiceName", "Status"};

// The names of a comma-separated text. An empty name would match every process, so there is none.
std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> names;
  while (true) {
    const std::size_t comma = text.find(',');
    std::string_view name = text.substr(0, comma);
    // "nginx,,sshd," gives {"nginx", "sshd"}. The empty names between and after commas are
    // skipped.
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return names;
}

// Compares byte by byte, ignoring case, so "JSON" and "Json" both select JSON mode.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The process table as `ps aux` lines, without the checker's own lines. Listing can fail (no
// /proc): then nothing runs.
class DoctorService::ProcessTable {
 public:
  explicit ProcessTable(const procfs::HostRoots& roots) {
    std::vector<procfs::ProcessInfo> processes;
    try {
      processes = procfs::read_processes(roots);
    } catch (const std::exception& e) {
      logger().debug(fmt::format("Cannot list processes: {}", e.what()));
      // With listed_ false, every process_check returns 1, so every service reads as not running.
      listed_ = false;
      return;
    }
    const int own_pid = static_cast<int>(::getpid());
    lines_.reserve(processes.size());
    for (const auto& process : processes) {
      // This process is skipped by PID first. Lines holding any word of OWN_LINE_WORDS are dropped
      // next.
      if (process.pid == own_pid) continue;
      std::string line = procfs::ps_aux_line(process);
      const bool own = std::any_of(std::begin(OWN_LINE_WORDS), std::end(OWN_LINE_WORDS),
                                   [&](std::string_view word) { return line.find(word) != std::string::npos; });
      if (!own) lines_.push_back(std::move(line));
    }
  }

  bool listed() const { return listed_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  bool listed_ = true;
  std::vector<std::string> lines_;
};

// Lends a process table to the checks while it lives.
class DoctorService::TableLoan {
 public:
  // slot is a reference to DoctorService::shared_table_. The loan must end before the table it
  // points at, and its destructor resets the slot to nullptr.
  TableLoan(const ProcessTable*& slot, const ProcessTable& table) : slot_(slot) { slot_ = &table; }
  ~TableLoan() { slot_ = nullptr; }
  TableLoan(const TableLoan&) = delete;
  TableLoan& operator=(const TableLoan&) = delete;

 private:
  const ProcessTable*& slot_;
};

// json_ is fixed here from the format text. pretty_ is only passed on to to_json.
DoctorService::DoctorService(std::string format, bool pretty, ServiceCheckSettings settings)
    : format_(std::move(format)), json_(iequals(format_, "json")), pretty_(pretty), settings_(std::move(settings)) {}

// A plain substring test: any host name containing FREEIPA_HOST_MARK anywhere counts.
bool DoctorService::is_freeipa_node(std::string_view hostname) {
  return hostname.find(FREEIPA_HOST_MARK) != std::string_view::npos;
}

std::string DoctorService::append_to_service_list(std::string list, std::string_view names,
                                                  const std::filesystem::path& marker) {
  // The error_code form of exists makes an unreadable marker count as missing instead of throwing.
  // With the marker present, "nginx,sshd" plus "salt-api,salt-master" gives
  // "nginx,sshd,salt-api,salt-master".
  std::error_code error;
  if (std::filesystem::exists(marker, error)) {
    list += ',';
    list += names;
  }
  return list;
}

// value_or takes utils::host_name() as an argument, so it is called even when a host name is set.
std::string DoctorService::node_name() const { return settings_.host_name.value_or(utils::host_name()); }

void DoctorService::announce(std::string_view message) const {
  logger().log(json_ ? utils::LogLevel::Debug : utils::LogLevel::Info, message);
}

int DoctorService::process_check(std::string_view name, const ProcessTable& table) const {
  if (!table.listed()) return 1;
  regex_t pattern;
  const std::string text(name);
  // Compiled without REG_EXTENDED, the pattern is basic syntax. "salt-master" matches itself,
  // while "." matches any character. REG_NOSUB asks only for match or no match.
  if (::regcomp(&pattern, text.c_str(), REG_NOSUB) != 0) return 2;  // as grep ends on a bad pattern
  // One matching line is enough. "ssh" also matches an sshd line.
  const bool found = std::any_of(table.lines().begin(), table.lines().end(), [&](const std::string& line) {
    return ::regexec(&pattern, line.c_str(), 0, nullptr, 0) == 0;
  });
  ::regfree(&pattern);
  return found ? 0 : 1;
}

std::string DoctorService::status_word(bool running) const {
  if (json_) return running ? "OK" : "NOK";
  return running ? utils::success_message("[OK]") : utils::fail_message("[NOK]");
}

std::string DoctorService::get_service_report_by_name(std::string_view name) {
  std::optional<ProcessTable> own;
  const ProcessTable* table = shared_table_;
  // Uses the table lent by a list or collect() when one is under way. Called alone, it builds and
  // discards its own, one /proc read per call.
  if (table == nullptr) table = &own.emplace(settings_.roots);
  const int result = process_check(name, *table);
  logger().debug(fmt::format("Result of service status check ({}): {}", name, result));
  return status_word(result == 0);
}

std::vector<std::pair<std::string, std::string>> DoctorService::get_service_report_by_list(std::string_view names) {
  // One listing serves the whole list, unless collect() lent one already.
  std::optional<ProcessTable> own;
  std::optional<TableLoan> loan;
  // own is declared before loan, so the loan is destroyed first and clears the slot before the
  // table it points at goes away.
  if (shared_table_ == nullptr) loan.emplace(shared_table_, own.emplace(settings_.roots));
  std::vector<std::pair<std::string, std::string>> report;
  for (auto& name : split_names(names)) {
    std::string word = get_service_report_by_name(name);
    report.emplace_back(std::move(name), std::move(word));
  }
  // Clears shared_table_ once the checks are done, before the table is printed.
  loan.reset();
  // In JSON mode no table is logged. The caller builds the document from the returned pairs.
  if (!json_) {
    auto rows = utils::ResponseHolder::Json::array();
    for (const auto& [name, word] : report) rows.push_back({name, word});
    logger().info(utils::ResponseHolder({}, std::move(rows)).to_table(TABLE_HEADERS, format_));
  }
  return report;
}

std::string DoctorService::collect(const std::optional<std::string>& serviceNames) {
  telemetry::ServicesDetails details;
  details.set_velatelemetryversion(utils::get_binary_version());
  const std::string host = node_name();
  announce(fmt::format("[START service checks for node {}]\n", utils::header_message(host)));

  // One listing serves every group of this run. The calls inside check_into find shared_table_ set
  // and take no loan of their own.
  const ProcessTable table(settings_.roots);
  const TableLoan loan(shared_table_, table);

  auto check_into = [&](const std::string& names, ServiceList* into) {
    for (auto& [name, word] : get_service_report_by_list(names)) {
      // In table mode the checks still run and print their tables, but nothing is added to the
      // document.
      if (!json_) continue;  // tables were printed instead
      auto* entry = into->Add();
      entry->set_name(name);
      // Only JSON mode reaches this line, where the word is the plain "OK" or "NOK".
      entry->set_status(word == "OK" ? telemetry::OK : telemetry::NOK);
    }
  };

  // An empty names text counts as no names, so the default groups are checked.
  if (!serviceNames || serviceNames->empty()) {
    announce("[START infra service checks]");
    // The infra group gains the Salt master services only where settings_.salt_master_marker
    // exists.
    check_into(append_to_service_list(INFRA_SERVICES, SALT_MASTER_SERVICES, settings_.salt_master_marker),
               details.mutable_infraservices());
    if (is_freeipa_node(host)) {
      if (!json_) logger().info("[START Freeipa checks]");
      check_into(FREEIPA_SERVICES, details.mutable_freeipaservices());
    } else {
      if (!json_) logger().info("[START QM checks]");
      // On a host that is not FreeIPA, qm-server and knox join the QM list only when their markers
      // exist.
      std::string qm = append_to_service_list(QM_SERVICES, QM_SERVER_SERVICE, settings_.qm_server_marker);
      qm = append_to_service_list(std::move(qm), KNOX_SERVICE, settings_.knox_marker);
      check_into(qm, details.mutable_qmservices());
    }
  } else {
    announce("[START custom Service checks]");
    check_into(*serviceNames, details.mutable_services());
  }

  // The timestamp, in seconds since the epoch, is set only in JSON mode.
  if (json_) details.set_timestamp(static_cast<std::int64_t>(std::time(nullptr)));
  announce("[END service checks]");
  return utils::ResponseHolder(utils::message_to_map(details)).to_json(pretty_, /*sortKeys=*/true);
}

void DoctorService::run(const std::optional<std::string>& serviceNames) {
  const std::string json = collect(serviceNames);
  // In table mode the JSON text is dropped. The tables were already logged by the checks.
  if (!json_) return;
  logger().info(json);
  utils::save_doctor_status(json, "service", settings_.log_folder);
}

void DoctorService::systemd_report(const std::optional<std::string>& serviceNames,
                                   const std::optional<std::string>& /*metricsDir: no report is written*/) {
  std::string units;
  if (serviceNames && !serviceNames->empty()) {
    units = *serviceNames;
  } else if (is_freeipa_node(node_name())) {
    if (!json_) logger().info("[START Freeipa checks]");
    units = FREEIPA_SYSTEMD_UNITS;
  } else {
    units = append_to_service_list(QM_SYSTEMD_UNITS, QM_SERVER_SYSTEMD_UNIT, settings_.qm_server_marker);
  }
  for (const auto& unit : split_names(units)) {
    logger().info("will run command: systemctl is-active --quiet " + unit);
    // systemctl runs from its set path with an argument vector and no shell. Its exit status is
    // only logged, not turned into OK or NOK.
    const auto result = utils::run_command(std::vector<std::string>{settings_.systemctl.string(), "is-active", "--quiet", unit});
    logger().info(fmt::format("result: {}", result.exit_status));
  }
}

void service_status(const ServiceStatusOptions& options) {
  DoctorService(options.format, options.pretty).run(options.names);
}

void service_systemd(const ServiceSystemdOptions& options) {
  DoctorService(options.format, options.pretty).systemd_report(options.names, options.metrics_dir);
}

}  // namespace vela::doctor
