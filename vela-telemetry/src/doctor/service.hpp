#pragma once
// Service diagnostics: whether the services a node of its kind must run are up, and systemd's
// view of its units.
//
// DoctorService is the one process matcher of the program. A service runs when a line of the
// process table, as `ps aux` prints it, holds its name (a basic regular expression, matched as
// grep matches it, the user column included), leaving out the lines of grep and of this
// program itself. The table is read from /proc once per collect() (or once per call of the
// other checks when used alone); no shell and no ps run, so a name from the command line never
// reaches a shell. Other commands use it in-process:
//
//   DoctorService service("json");
//   std::string json = service.collect(std::nullopt);          // ServicesDetails as JSON text
//   std::string word = service.get_service_report_by_name("salt-master");   // "OK" / "NOK"
//
// With the format "pretty" the words are coloured ("[OK]", "[NOK]") and tables framed; with
// "table" tables are plain. "json" in any letter case is JSON. Single-threaded.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "procfs/host_roots.hpp"
#include "utils/doctor_status.hpp"

namespace vela::doctor {

// The default service lists, comma-separated.
inline constexpr const char* QM_SERVICES = "qm-agent";
inline constexpr const char* QM_SYSTEMD_UNITS = "quorvan-tarn-agent";
inline constexpr const char* FREEIPA_SERVICES =
    "healthagent,dirsrv,tomcat,kadmind,named-pkcs11,krb5kdc,ipa-dnskeysyncd,ipa-custodia";
inline constexpr const char* FREEIPA_SYSTEMD_UNITS = "vela-freeipa-healthagent,krb5kdc";
inline constexpr const char* INFRA_SERVICES = "nginx,sshd,sssd,salt-bootstrap,salt-minion,vela-logging-agent";
inline constexpr const char* SALT_MASTER_SERVICES = "salt-api,salt-master";
// Added to a list when their marker path exists.
inline constexpr const char* QM_SERVER_SERVICE = "qm-server";
inline constexpr const char* KNOX_SERVICE = "knox";
inline constexpr const char* QM_SERVER_SYSTEMD_UNIT = "quorvan-tarn-server";
// A node whose host name holds this is a FreeIPA server.
inline constexpr const char* FREEIPA_HOST_MARK = "ipaserver";

inline const std::filesystem::path SALT_MASTER_MARKER = "/srv/salt";
inline const std::filesystem::path QM_SERVER_MARKER = "/etc/quorvan-tarn-server/qm.settings";
inline const std::filesystem::path KNOX_MARKER = "/var/log/knox";
// Run by its full path: the checks run as root, where a search path is no one to trust.
inline const std::filesystem::path SYSTEMCTL = "/usr/bin/systemctl";

// Where the checks look. The defaults are the node's; tests point them at their own folders.
struct ServiceCheckSettings {
  procfs::HostRoots roots;
  std::filesystem::path salt_master_marker = SALT_MASTER_MARKER;
  std::filesystem::path qm_server_marker = QM_SERVER_MARKER;
  std::filesystem::path knox_marker = KNOX_MARKER;
  std::filesystem::path log_folder = utils::DOCTOR_LOG_FOLDER;  // where run() saves its status file
  std::filesystem::path systemctl = SYSTEMCTL;
  std::optional<std::string> host_name;  // none: the node's own
};

// `doctor service status` and `doctor service systemd`.
struct ServiceStatusOptions {
  std::string format = "table";
  bool pretty = false;
  std::optional<std::string> names;  // comma-separated; none: the node's default groups
};
void service_status(const ServiceStatusOptions& options);

struct ServiceSystemdOptions {
  std::string format = "table";
  bool pretty = false;
  std::optional<std::string> names;        // comma-separated units
  std::optional<std::string> metrics_dir;  // accepted, not used
};
void service_systemd(const ServiceSystemdOptions& options);

class DoctorService {
 public:
  explicit DoctorService(std::string format, bool pretty = false, ServiceCheckSettings settings = {});

  // collect(), then in JSON mode the document on standard output and in "service_status.json".
  void run(const std::optional<std::string>& serviceNames);
  // Checks the given comma-separated names, or without names the node's default groups, and
  // returns the ServicesDetails document as JSON (keys sorted when pretty). In table mode the
  // groups are printed as tables and the document holds no lists.
  std::string collect(const std::optional<std::string>& serviceNames);
  // Checks each name of the comma-separated text (empty names skipped), prints the table in
  // table mode, and returns (name, status word) in list order.
  std::vector<std::pair<std::string, std::string>> get_service_report_by_list(std::string_view names);
  // "OK"/"NOK" in JSON mode, coloured "[OK]"/"[NOK]" otherwise.
  std::string get_service_report_by_name(std::string_view name);
  // For each unit (the given comma-separated names, else the node's defaults): runs
  // `systemctl is-active --quiet <unit>` and logs the command and its exit status. `metricsDir`
  // is accepted and not used: no resource report is written.
  void systemd_report(const std::optional<std::string>& serviceNames,
                      const std::optional<std::string>& metricsDir = std::nullopt);

  static bool is_freeipa_node(std::string_view hostname);
  // `list` followed by "," and `names` when `marker` exists, else `list` unchanged.
  static std::string append_to_service_list(std::string list, std::string_view names,
                                            const std::filesystem::path& marker);
  bool is_not_json_format() const { return !json_; }

 private:
  class ProcessTable;
  class TableLoan;

  // 0 when the service runs; non-zero otherwise (1 not found, 2 a name that is no valid pattern).
  int process_check(std::string_view name, const ProcessTable& table) const;
  std::string status_word(bool running) const;
  void announce(std::string_view message) const;  // info in table mode, debug in JSON mode
  std::string node_name() const;

  std::string format_;
  bool json_ = false;
  bool pretty_ = false;
  ServiceCheckSettings settings_;
  // The process table of the collect() under way; the checks read it instead of their own.
  const ProcessTable* shared_table_ = nullptr;
};

}  // namespace vela::doctor
