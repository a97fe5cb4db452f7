#pragma once
// The node status monitor's configuration file, read and checked once before anything starts: a
// missing `server` section or a value that does not convert stops the command with one line
// that names the key.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vela::nodestatus {

inline constexpr const char* NODESTATUS_MONITOR_CONFIG = "/opt/vela-telemetry/conf/nodestatus-monitor.yaml";
// The command of the periodic Salt ping.
inline constexpr const char* SALT_PING_COMMAND = "vela-nodestatus salt-ping all";
inline constexpr const char* DEFAULT_SCHEDULED_COMMAND = "vela-telemetry nodestatus collect";
// The program that runs `nodestatus server`, installed beside vela-telemetry; its one argument is
// the configuration file.
inline constexpr const char* MONITOR_PROGRAM = "vela-nodestatus-monitor";

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AuthConfig {
  std::optional<std::string> username;
  std::optional<std::string> password;  // the password itself, or its SHA-256 digest
  std::string hash = "simple";
  // On only with both a user name and a password.
  bool enabled() const { return username.has_value() && password.has_value(); }
  bool sha256() const { return hash == "sha256"; }
};

struct ServerConfig {
  std::filesystem::path folder = "/var/lib/vela-nodestatus/report";
  std::filesystem::path data_folder = "/var/lib/vela-nodestatus/";
  int port = 61888;
  std::string host = "0.0.0.0";
  AuthConfig auth;
};

struct SaltPingConfig {
  bool enabled = false;
  std::chrono::seconds first_sleep{300};
  std::chrono::seconds sleep_time{600};
};

struct NodeStatusConfig {
  ServerConfig server;
  std::vector<std::string> commands{DEFAULT_SCHEDULED_COMMAND};
  std::chrono::seconds first_sleep{300};
  std::chrono::seconds sleep_time{3600};
  bool scheduled_salt_updates = true;
  std::int64_t salt_ping_cache_evict_seconds = 30;
  std::optional<SaltPingConfig> salt_ping;

  bool salt_ping_enabled() const { return salt_ping && salt_ping->enabled; }
};

// Throws ConfigError (read and syntax errors included).
NodeStatusConfig load_node_status_config(const std::filesystem::path& path);
NodeStatusConfig parse_node_status_config(const nlohmann::ordered_json& document);

// What an operator should know before the server opens: a listener beyond loopback without
// authentication, a user name without a password (authentication stays off), a SHA-256 digest
// that can never match. Never holds a password.
std::vector<std::string> config_warnings(const NodeStatusConfig& config);

}  // namespace vela::nodestatus
