#pragma once
// HTTP basic authentication of the monitor. Names and passwords are compared in constant time
// (through SHA-256 digests of both sides, so not even the length leaks); nothing here logs.
#include <optional>
#include <string>
#include <string_view>

#include "nodestatus/reports/monitor_config.hpp"

namespace vela::nodestatus {

// The SHA-256 digest of the text's bytes as 64 lower-case hexadecimal digits.
std::string encrypt_string(std::string_view text);

struct BasicCredentials {
  std::string username;
  std::string password;
};

// The user name and password of an Authorization header value ("Basic " and base64 of
// "name:password"); none for anything else (another scheme, bad base64, no colon).
std::optional<BasicCredentials> parse_basic_authorization(std::string_view header_value);

class BasicAuth {
 public:
  explicit BasicAuth(AuthConfig config) : config_(std::move(config)) {}

  bool enabled() const { return config_.enabled(); }
  // Whether a request with this Authorization header (none: no header) may read the reports.
  bool admits(std::optional<std::string_view> authorization) const;

 private:
  AuthConfig config_;
};

}  // namespace vela::nodestatus
