#pragma once
// The diagnostics server: a minimal HTTP/1.0 server on the loopback interface that greets GET
// requests and echoes POST bodies, one request at a time, until SIGINT or SIGTERM.
#include <chrono>
#include <cstddef>
#include <functional>

namespace vela::doctor {

inline constexpr int DIAGNOSTICS_SERVER_PORT = 60888;

struct ServerOptions {
  int port = DIAGNOSTICS_SERVER_PORT;  // 0: any free port (tests)
  // A body longer than this is refused with 413 without being read.
  std::size_t max_body_bytes = 1024 * 1024;
  // Request line and headers together.
  std::size_t max_header_bytes = 64 * 1024;
  // A client must send its whole request within this time, or it gets 408 and is dropped.
  std::chrono::milliseconds request_time_limit = std::chrono::seconds(10);
  // Called with the bound port once the server listens (tests).
  std::function<void(int)> on_listening;
};

// Returns once a stop is requested; throws std::runtime_error when the port cannot be bound.
void server_start(const ServerOptions& options);

}  // namespace vela::doctor
