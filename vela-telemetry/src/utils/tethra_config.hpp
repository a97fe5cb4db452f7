#pragma once
// How the node's connectivity agent (tethra) is configured: the version 2 agent (its own
// config.toml, or the skyhop files), else the version 1 tunnel script. Read once at
// construction; the only files ever written are the private temporary certificate files that
// the TLS checks need, which the holder removes again (cleanup_skyhop_tmp_certs, or at the latest
// when it is destroyed).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/private_file.hpp"
#include "utils/proxy_settings.hpp"

namespace vela::utils {

inline constexpr const char* TETHRA_V2_CONFIG = "/vela/bin/tethrav2/config.toml";
inline constexpr const char* TETHRA_V2_SKYHOP_CONFIG = "/etc/skyhop/config.toml";
inline constexpr const char* TETHRA_V2_SKYHOP_PROXY_CONFIG = "/etc/vela/proxy.env";
inline constexpr const char* TUNNEL_FILE_CONFIG = "/vela/bin/reverse-tunnel-values-GATEWAY.sh";
inline constexpr const char* TETHRA_V1_SSH_CONFIG = "/root/.ssh/config";
inline constexpr const char* TETHRA_V1_PROXY_AUTH = "/root/.ssh/proxy_auth";
// Where the certificate files for the TLS checks are written.
inline constexpr const char* TETHRA_CERT_DIR = "/tmp";

// Keys under which the version 1 map carries what was derived from the ssh files.
inline constexpr const char* TETHRA_V1_PROXY_HOST = "proxy_host";
inline constexpr const char* TETHRA_V1_PROXY_PORT = "proxy_port";
inline constexpr const char* TETHRA_V1_PROXY_USER = "proxy_user";
inline constexpr const char* TETHRA_V1_PROXY_PASSWORD = "proxy_password";

// The message of a check that may not read the connectivity configuration.
inline constexpr const char* SUPERUSER_MESSAGE = "Please run this command as superuser!";

// The files of the version 1 agent and the folder for certificate files; fixed on a node,
// parameters so tests can point them elsewhere.
struct TethraSystemPaths {
  std::filesystem::path tunnel_file = TUNNEL_FILE_CONFIG;
  std::filesystem::path ssh_config = TETHRA_V1_SSH_CONFIG;
  std::filesystem::path proxy_auth = TETHRA_V1_PROXY_AUTH;
  std::filesystem::path cert_dir = TETHRA_CERT_DIR;
};

// Host and port of a relay URL: "http://" gives port "80", "https://" port "443", an explicit
// port wins; path, query and fragment are cut off; a bracketed IPv6 host is given without its
// brackets. A port that is not a number from 1 to 65535 gives an empty port.
std::pair<std::string, std::string> relay_host_and_port(std::string_view relay_url);

// Every complete PEM block of the text, each rebuilt as its begin line, its body in lines of 79
// characters and its end line, blocks joined by a line end and no line end after the last one.
// A text without any "-----" is returned as it is. None when the text has markers but no
// complete block (a begin line without its matching end line).
// `broken_blocks`, when given, receives the number of blocks left out for want of an end line.
std::optional<std::string> format_cert(std::string_view pem_text, std::size_t* broken_blocks = nullptr);

struct TethraCerts {
  std::optional<std::filesystem::path> ca_cert;      // trusted server certificate
  std::optional<std::filesystem::path> client_cert;  // client certificate
  std::optional<std::filesystem::path> client_key;   // client key
};

class TethraConfigHolder {
 public:
  // Throws ConfigPermissionError when a connectivity file exists but may not be read, and
  // ConfigReadError when one cannot be read for another reason.
  explicit TethraConfigHolder(std::filesystem::path v2_config = TETHRA_V2_CONFIG,
                              std::filesystem::path skyhop_config = TETHRA_V2_SKYHOP_CONFIG,
                              std::filesystem::path skyhop_proxy_config = TETHRA_V2_SKYHOP_PROXY_CONFIG,
                              TethraSystemPaths system = {});
  TethraConfigHolder(TethraConfigHolder&&) = default;
  TethraConfigHolder& operator=(TethraConfigHolder&&) = default;

  std::string get_tethra_v1_config_filename() const { return system_.tunnel_file.string(); }
  std::string get_tethra_v2_config_filename() const { return v2_config_.string(); }
  std::string get_tethra_v2_skyhop_config_filename() const { return skyhop_config_.string(); }

  bool is_tethra_enabled() const { return is_v2() || !v1_.empty(); }
  bool is_v2() const { return !v2_.empty(); }
  bool is_skyhop_config() const { return skyhop_; }
  const std::map<std::string, std::string>& v2_config() const { return v2_; }
  const std::map<std::string, std::string>& v1_config() const { return v1_; }

  // Version 2: host and port of the relay URL; version 1: TETHRA_HOST and TETHRA_SSH_PORT;
  // otherwise two empty texts.
  std::pair<std::string, std::string> get_host_and_port() const;
  std::optional<std::string> get_tethra_v2_url() const;
  // The proxy under the mode's HTTP proxy key; none when absent or empty.
  std::optional<ProxySettings> get_tethra_v2_proxy_settings() const;
  struct V1Proxy {
    std::optional<std::string> host, port, user, password;
  };
  V1Proxy get_tethra_v1_proxy_settings() const;

  // The certificate files for the TLS checks. A PEM value is written to a new private file in
  // the certificate folder, which this holder removes again; a path value is used when the
  // file exists. Throws std::runtime_error when a certificate file cannot be written.
  TethraCerts get_tethra_v2_certs();
  // Writes the PEM blocks of the text (format_cert) to the file. False, with an error line
  // naming `name` and nothing written, when the text holds no complete block.
  static bool write_cert(std::string_view pem_text, PrivateFile& file, std::string_view name);
  // Removes the certificate files written so far.
  void cleanup_skyhop_tmp_certs();

 private:
  void read_v2_config(const std::filesystem::path& file, bool multi_line);
  void read_skyhop_proxy_config(const std::filesystem::path& file);
  void read_v1_config(const std::string& text);
  void store_v2(const std::string& key, std::string value, const std::filesystem::path& source);
  const char* key_for(const char* skyhop_key, const char* v2_key) const { return skyhop_ ? skyhop_key : v2_key; }

  std::filesystem::path v2_config_, skyhop_config_, skyhop_proxy_config_;
  TethraSystemPaths system_;
  bool skyhop_ = false;
  std::map<std::string, std::string> v2_, v1_;
  std::map<std::string, std::filesystem::path> v2_sources_;  // the file each version 2 key came from
  std::pair<std::string, std::string> relay_host_port_;
  std::vector<PrivateFile> cert_files_;
};

// The holder for a check (the checks use the default locations). When the user may not read a
// connectivity file, logs SUPERUSER_MESSAGE in the failure colour at ERROR level and throws
// ExitRequest{1}.
TethraConfigHolder load_tethra_config_for_check(std::filesystem::path v2_config = TETHRA_V2_CONFIG,
                                                std::filesystem::path skyhop_config = TETHRA_V2_SKYHOP_CONFIG,
                                                std::filesystem::path skyhop_proxy_config = TETHRA_V2_SKYHOP_PROXY_CONFIG,
                                                TethraSystemPaths system = {});

}  // namespace vela::utils
