#pragma once
// `nodestatus server`: the monitor that keeps the node status reports fresh on a schedule and
// serves them over HTTP. It runs in a program of its own (vela-nodestatus-monitor, see
// monitor_main.cpp): only that program loads the HTTP server library and the TLS libraries it
// brings, which would otherwise cost every command of vela-telemetry a few milliseconds and
// megabytes at start.
#include <filesystem>

namespace vela::nodestatus {

// Starts the schedules and the server, and serves until SIGINT or SIGTERM (install the stop
// handlers first, as start() does). Throws ConfigError or std::runtime_error when it cannot start.
void run(const std::filesystem::path& config_path);

// run(), then "Node status monitor stopped." once everything has stopped. After SIGINT it returns
// normally; after SIGTERM the process ends by that signal, as an unhandled one would end it.
void start(const std::filesystem::path& config_path);

}  // namespace vela::nodestatus
