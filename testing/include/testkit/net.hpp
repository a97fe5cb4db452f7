#pragma once
#include <chrono>
#include <string>

namespace testkit {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
// Waits until something accepts connections on 127.0.0.1:port, or the time runs out.
bool wait_for_port(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testkit
