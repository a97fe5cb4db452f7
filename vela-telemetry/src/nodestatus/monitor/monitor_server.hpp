#pragma once
// The monitor's HTTP server: eleven GET paths, each answering with one report file of the report
// folder (JSON, 404 while the file does not exist), all behind the basic authentication when it is
// on; every other path is 404. Each file is read once per request, so body and length always
// agree, and reports are replaced by rename, so a reader never sees half of one.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "nodestatus/reports/monitor_config.hpp"

namespace httplib {
class Server;
}

namespace vela::nodestatus {

struct ReportEndpoint {
  std::string_view path;
  std::string_view file;
};

inline constexpr std::string_view SALT_PING_PATH = "/api/v1/salt/ping";

inline constexpr std::array<ReportEndpoint, 11> REPORT_ENDPOINTS{{
    {"/api/v1/metering", "metering_report.json"},
    {"/api/v1/services", "services_report.json"},
    {"/api/v1/network", "network_report.json"},
    {"/api/v1/salt", "salt_report.json"},
    {SALT_PING_PATH, "salt_report.json"},
    {"/api/v1/salt/master", "salt_master_local_report.json"},
    {"/api/v1/system/metrics", "system_metrics_report.json"},
    {"/api/v1/salt/minions", "salt_minions_report.json"},
    {"/api/v1/salt/keys", "salt_keys_report.json"},
    {"/api/v1/qm_services/metrics", "qm_metrics_report.json"},
    {"/api/v1/qm_services/health", "qm_health_report.json"},
}};

struct ServerTuning {
  int worker_threads = 64;
  std::chrono::seconds read_timeout{5};
  std::chrono::seconds write_timeout{5};
  std::chrono::seconds keep_alive_timeout{5};
};

class MonitorServer {
 public:
  // `salt_refresh` refreshes the Salt health report on "/api/v1/salt/ping" when the Salt ping is
  // on (an empty function: never); it runs on the request's thread.
  MonitorServer(const NodeStatusConfig& config, std::function<void()> salt_refresh, ServerTuning tuning = {});
  ~MonitorServer();
  MonitorServer(const MonitorServer&) = delete;
  MonitorServer& operator=(const MonitorServer&) = delete;

  // Listens on the configured host and port; throws std::runtime_error with the system's reason
  // (a port in use, an address that does not resolve).
  void bind();
  // Serves on a thread of its own until stop().
  void start();
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace vela::nodestatus
