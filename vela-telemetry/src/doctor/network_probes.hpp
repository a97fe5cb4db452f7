#pragma once
// The probes of the network checks, shared with the connectivity report: TCP connections (direct
// or tunnelled through an HTTP proxy with CONNECT), HTTP reachability, DNS answers of the tethra
// host, and the run-wide time budget every probe draws from.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "doctor/constants.hpp"
#include "utils/tethra_config.hpp"

namespace vela::doctor {

// The time a run may still spend on probes. A probe takes the lesser of its own budget and what
// is left, so per-probe budgets can never add up past the run's limit; a probe that finds no
// time left (or runs into the end) fails and is remembered by name, and the run reports those
// names instead of losing the whole document to the outer time-out.
class ProbeDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  ProbeDeadline() = default;  // no limit
  explicit ProbeDeadline(std::chrono::milliseconds available) : end_(Clock::now() + available) {}

  // min(wanted, time left); zero once the end has passed.
  std::chrono::milliseconds budget(std::chrono::milliseconds wanted) const;
  // True once the end has passed or is too close for another attempt (waits end on whole
  // milliseconds, so a probe cut by the end may return just before it).
  bool expired() const { return end_ && Clock::now() + std::chrono::milliseconds(20) >= *end_; }
  const std::optional<Clock::time_point>& end() const { return end_; }

  void missed(std::string probe) { missed_.push_back(std::move(probe)); }
  const std::vector<std::string>& missed_probes() const { return missed_; }

 private:
  std::optional<Clock::time_point> end_;
  std::vector<std::string> missed_;
};

// True unless the format is exactly "json".
bool is_not_json_format(const std::string& output_format);

// Table: "True"/"False" in the success/failure colour; JSON: "OK"/"NOK".
std::string getResult(bool result, const std::string& output_format);

// (host, port) of the holder; when there is no host, logs "Could not find " and the three
// configuration file names (ERROR in tables, DEBUG in JSON) and returns two empty texts.
std::pair<std::string, std::string> getTETHRAConfig(const utils::TethraConfigHolder& holder,
                                                    const std::string& output_format = "table");

// The IPv4 addresses of the host's A records, in resolver order, each once; on failure the
// failure word ("Failed" coloured in tables, "NOK" in JSON).
nlohmann::ordered_json get_tethra_answers(const std::string& host, const std::string& output_format);

struct ProxyEndpoint {
  std::string host, port, user, password;
};

// A TCP connection to host:port within `limit` (and the deadline), tunnelled through the HTTP
// proxy with CONNECT when the proxy has both host and port (Basic credentials with a user). The
// port must be a number; host names are resolved within the same limit. Failures are false
// (logged at DEBUG, never with credentials).
bool socket_test(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                 const ProxyEndpoint& proxy, ProbeDeadline& deadline);
bool socket_test(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                 ProbeDeadline& deadline);

// socket_test with the socket budget through the given proxy.
bool is_tethra_accessible(const std::string& host, const std::string& port, const ProxyEndpoint& proxy,
                          ProbeDeadline& deadline);

struct HttpTestOptions {
  std::string proxy_url, proxy_user, proxy_password;
  std::string format = "table";
  bool skip_proxy = false;
  std::optional<std::string> cacert, cert, key;
};
// Whether the address answers at all over HTTP(S), through the proxy unless skipped (see
// utils::connected). A proxy URL that cannot be used is a failed check, not an error.
bool http_test(const std::string& address, const HttpTestOptions& options, ProbeDeadline& deadline);

// "<prefix> proxy settings found: Host: <host>, Port: <port>" in bold (INFO in tables; in JSON
// "<prefix>Proxy settings found: ..." at DEBUG). Nothing without a host.
void logProxySettings(const std::string& host, const std::string& port, const std::string& prefix,
                      const std::string& output_format);

// scheme://host of a URL; "https://" in front of a URL without scheme.
std::string get_base_url(const std::string& url);

// The base URL of "endpoint" in the request signer configuration, when the file exists and holds
// a non-empty document with that key.
std::optional<std::string> get_metrics_endpoint(const std::filesystem::path& config = REQUEST_SIGNER_CONFIG);

// Where the connectivity agent's configuration lives (fixed on a node; parameters for tests).
struct TethraFiles {
  std::filesystem::path v2_config = utils::TETHRA_V2_CONFIG;
  std::filesystem::path skyhop_config = utils::TETHRA_V2_SKYHOP_CONFIG;
  std::filesystem::path skyhop_proxy_config = utils::TETHRA_V2_SKYHOP_PROXY_CONFIG;
  utils::TethraSystemPaths system;
  // The holder for a check ("Please run this command as superuser!" and exit 1 when a file may
  // not be read).
  utils::TethraConfigHolder load() const;
};

// Where the connectivity agent connects to and through which proxy.
struct TethraEndpoint {
  std::string host, port;  // from getTETHRAConfig
  bool v2 = false;
  std::optional<std::string> relay_url;  // version 2
  ProxyEndpoint proxy;                   // version 1 proxy, or the version 2 proxy's parts
  std::string proxy_url;                 // version 2 proxy URL, without credentials
};
TethraEndpoint tethra_endpoint(const utils::TethraConfigHolder& holder, const std::string& output_format);

// Version 2: the relay URL over TLS with the agent's certificates through its own proxy (the
// certificate files are removed again); version 1: a TCP connection through the version 1 proxy.
bool tethra_reachable(utils::TethraConfigHolder& holder, const TethraEndpoint& endpoint,
                      const std::string& output_format, ProbeDeadline& deadline);

// Logs at INFO in table mode, at DEBUG in JSON mode.
void log_by_format(const std::string& output_format, const std::string& message);

}  // namespace vela::doctor
