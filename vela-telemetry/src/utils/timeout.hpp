#pragma once
// Runs a piece of work in a forked child process with a time limit. The child inherits the log
// handlers, so its output reaches the same console and log file. The work's result and exit
// status are not reported back.
#include <functional>
#include <optional>
#include <string>

namespace vela::utils {

struct TimeoutOptions {
  std::optional<std::string> context;  // named in the log lines, e.g. "Metering status check"
  double timeout_seconds = 60;
  bool exit_on_timeout = false;        // end the program (ExitRequest) after a timeout
  int exit_code_on_timeout = 1;
  std::string format = "table";        // "json": the timeout is reported as one JSON line
};

// Starts `work` in a child and waits for it at most `timeout_seconds`. On timeout: logs the
// timeout (an error line, or in JSON format a debug line and the JSON line at info level), stops
// the child with SIGTERM and waits for it, then throws ExitRequest when exit_on_timeout is set.
void timeout(const std::function<void()>& work, const TimeoutOptions& options = {});

// "Timeout limit reached (60 sec) for Metering status check ..." (without context: no "for").
std::string timeout_message(double seconds, const std::optional<std::string>& context);
// {"status": "NOK", "error": "timeout", "message": "<message>"}
std::string timeout_json_line(const std::string& message);

}  // namespace vela::utils
