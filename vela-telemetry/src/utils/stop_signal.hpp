#pragma once
// The process-wide stop request: SIGINT and SIGTERM, or a request from code (a daemon's own
// shutdown, tests). Long-running work polls stop_requested(), waits with wait_for_stop() or
// polls stop_fd() beside its own descriptors; the HTTP transport aborts transfers in flight once a
// stop is requested. The signal handler only records the signal and wakes waiters, so nothing
// ends the process from inside a handler: every command unwinds, cleans up and exits normally.
#include <chrono>

namespace vela::utils {

// Routes SIGINT and SIGTERM to the stop request for the rest of the process. Idempotent.
void install_stop_handlers();

bool stop_requested() noexcept;
// The signal that asked for the stop; 0 if none was asked for, or it was asked from code.
int stop_signal() noexcept;
void request_stop(int signo = 0) noexcept;
// Back to "not requested" (tests, between runs).
void reset_stop() noexcept;
// Waits up to `timeout`; true once a stop is requested, returning at once when it is.
bool wait_for_stop(std::chrono::milliseconds timeout);
// Readable while a stop is requested, for poll loops; -1 if the descriptor could not be made.
int stop_fd() noexcept;

}  // namespace vela::utils
