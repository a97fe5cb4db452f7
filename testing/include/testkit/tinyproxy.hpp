#pragma once
// tinyproxy on 127.0.0.1, started and stopped by the test: its own instance, port and log.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "testkit/background_process.hpp"
#include "testkit/temp_dir.hpp"

namespace testkit {

class Tinyproxy {
 public:
  // With user and password, the proxy demands Basic credentials. With a bind address, it makes
  // its outgoing connections from that loopback address, so a server can tell proxied requests
  // from direct ones by their peer.
  explicit Tinyproxy(std::optional<std::pair<std::string, std::string>> basic_auth = std::nullopt,
                     std::string bind_address = "");
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  int port() const { return port_; }
  std::string url() const;  // http://127.0.0.1:<port>
  // The proxy's log so far: one request line per request it took from a client ("CONNECT
  // host:port HTTP/1.1", "GET http://... HTTP/1.1").
  std::string log() const;
  // Requests the proxy has taken from clients (CONNECT and plain): proof that one passed it.
  int requests_seen() const;

 private:
  TempDir dir_{"tinyproxy"};
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace testkit
