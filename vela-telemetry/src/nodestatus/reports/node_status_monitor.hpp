#pragma once
// `nodestatus server` and `nodestatus update`: the monitor that keeps the node status reports
// fresh on a schedule and serves them over HTTP.
#include <filesystem>

namespace vela::nodestatus {

// Starts the schedules and the server, and serves until SIGINT or SIGTERM (install the stop
// handlers first, as start() does). Throws ConfigError or std::runtime_error when it cannot start.
void run(const std::filesystem::path& config_path);

// run(), then "Node status monitor stopped." once everything has stopped. After SIGINT it returns
// normally; after SIGTERM the process ends by that signal, as an unhandled one would end it.
void start(const std::filesystem::path& config_path);

// Each configured command once, in order (whatever `scheduledSaltUpdates` says).
void update(const std::filesystem::path& config_path);

}  // namespace vela::nodestatus
