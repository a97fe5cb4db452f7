/*
 * Runs the monitor: loads and checks the configuration, binds the HTTP server, starts the command
 * and Salt ping schedules that the configuration turns on, serves until a stop signal, then stops
 * server and schedules. start() installs the stop handlers around run() and, after SIGTERM, ends
 * the process by that signal.
 */
#include "nodestatus/monitor/node_status_monitor.hpp"

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>

#include "nodestatus/reports/commands_worker.hpp"
#include "nodestatus/reports/monitor_config.hpp"
#include "nodestatus/monitor/monitor_server.hpp"
#include "nodestatus/reports/salt_report.hpp"
#include "utils/logging.hpp"
#include "utils/stop_signal.hpp"

namespace vela::nodestatus {
namespace {

const utils::Logger& log() {
  static const utils::Logger logger("nodestatus.server");
  return logger;
}

}  // namespace

void run(const std::filesystem::path& config_path) {
  NodeStatusConfig config = load_node_status_config(config_path);
  for (const auto& warning : config_warnings(config)) log().warning(warning);
  // The folders are made absolute here, before the server and the refresh closure take their
  // copies.
  config.server.folder = std::filesystem::absolute(config.server.folder);
  config.server.data_folder = std::filesystem::absolute(config.server.data_folder);

  const std::filesystem::path data_folder = config.server.data_folder;
  MonitorServer server(config, [data_folder] {
    generate_salt_service_ping_healthcheck(data_folder, /*exitOnError=*/false, /*pretty=*/false);
  });
  // A port in use stops the start before any schedule runs.
  server.bind();

  // Left empty when their schedule is off; if anything throws after one has started, its
  // destructor still stops it, since ~CommandsWorker calls stop().
  std::optional<CommandsWorker> commands, salt_ping;
  if (config.scheduled_salt_updates) {
    commands.emplace("commands-schedule", config.first_sleep, config.sleep_time, config.commands);
    commands->start();
  }
  if (config.salt_ping_enabled()) {
    log().info("Periodic PING for local salt master and remote salt minions are enabled.");
    salt_ping.emplace("salt-ping-schedule", config.salt_ping->first_sleep, config.salt_ping->sleep_time,
                      std::vector<std::string>{SALT_PING_COMMAND});
    salt_ping->start();
  }
  server.start();
  // Each wait lasts at most an hour; the loop ends only once a stop signal has arrived.
  while (!utils::wait_for_stop(std::chrono::hours(1))) {
  }
  // Stopped in the reverse order of starting: the server, then the ping schedule, then the
  // commands.
  server.stop();
  if (salt_ping) salt_ping->stop();
  if (commands) commands->stop();
}

void start(const std::filesystem::path& config_path) {
  utils::install_stop_handlers();
  run(config_path);
  log().debug("Node status monitor stopped.");
  if (utils::stop_signal() == SIGTERM) {
    // Everything has stopped and been flushed: end as the signal ends a process by default, so
    // a service manager sees the stop it asked for.
    std::fflush(nullptr);
    std::signal(SIGTERM, SIG_DFL);
    // With the default action restored, raising SIGTERM ends the process with that signal as its
    // cause.
    std::raise(SIGTERM);
  }
}

}  // namespace vela::nodestatus
