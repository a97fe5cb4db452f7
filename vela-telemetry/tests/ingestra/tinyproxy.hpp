#pragma once
// tinyproxy on loopback, started and stopped by the test (its own instance, its own port).
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testkit/temp_dir.hpp"

namespace ingestra_test {

class Tinyproxy {
 public:
  // With user and password, the proxy demands Basic credentials.
  explicit Tinyproxy(std::optional<std::pair<std::string, std::string>> basic_auth = std::nullopt);
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The proxy's log: one line per connection it made for a client.
  std::string log() const;

 private:
  testkit::TempDir dir_{"tinyproxy"};
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace ingestra_test
