#pragma once
// Runs a piece of work with a time limit, in one of two forms:
//
// - timeout(): in a forked child process (without exec). The child inherits the log handlers, so
//   its output reaches the same console and log file; the work's own exit status is not reported
//   back. For one-shot commands only: the child is a copy of a process that may hold locks and
//   run other threads (the HTTP transport's, a logger's), and a lock held by a thread that the
//   fork did not copy stays locked forever in the child. Never call it from a daemon, a server or
//   any process that has started threads of its own.
// - timeout_in_thread(): in a thread of this process, for those callers. A thread cannot be
//   killed, so at the limit the work is asked to stop through its stop_token and the caller waits
//   until it has; work given to it must look at the token between steps and give each blocking
//   call a limit of its own.
#include <functional>
#include <optional>
#include <stop_token>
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
// A child that ends in time without its answer, because it crashed (ended by a signal) or could
// not write its output (a closed or full standard output), is a failure: std::runtime_error,
// which main reports on standard error with exit status 1. A child that answered but ended with
// a status of its own (the work threw ExitRequest or an error, already reported by the child)
// passes that status on as ExitRequest; a work that returns normally is a success.
void timeout(const std::function<void()>& work, const TimeoutOptions& options = {});

// Runs `work` on a thread of this process and waits for it at most `timeout_seconds`. Returns
// true when it ended in time; an exception it threw is then rethrown here. On timeout: logs as
// timeout() does, requests a stop through the work's token, waits for the work to return (what
// it throws after the stop request is dropped), then throws ExitRequest when exit_on_timeout is
// set, else returns false.
bool timeout_in_thread(const std::function<void(std::stop_token)>& work, const TimeoutOptions& options = {});

// "Timeout limit reached (60 sec) for Metering status check ..." (without context: no "for").
std::string timeout_message(double seconds, const std::optional<std::string>& context);
// {"status": "NOK", "error": "timeout", "message": "<message>"}
std::string timeout_json_line(const std::string& message);

}  // namespace vela::utils
