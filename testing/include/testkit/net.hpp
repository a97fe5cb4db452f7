#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>

namespace testkit {

// A loopback TCP port held by a bound socket that never listens: connections to it are refused,
// and no other test can take the port while the object lives (safe under parallel ctest).
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or another scheme).
  std::string url(const std::string& scheme = "http") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// For a program that must be told its port: a port the kernel picked for a socket bound to port
// 0, released again. Another process may take it before the program binds, so never trust a
// connection alone: confirm with listens_on() that the program itself got it, else start it again
// on a new port. In-process servers bind port 0 themselves and read the port back.
int port_for_child();

// True once process `pid` itself holds a socket listening on TCP port `port` (its descriptors
// matched against /proc/net/tcp and tcp6); false as soon as it exits or when the time runs out.
bool listens_on(pid_t pid, int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until something accepts connections on 127.0.0.1:port, or the time runs out.
bool wait_for_port(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testkit
