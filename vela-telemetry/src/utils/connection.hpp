#pragma once
// Reachability tests (`connected`) that try the direct way and both proxy schemes, the
// `utils check-connection` command, the no-proxy list taken from a file, and the CA bundle choice.
// These operations change proxy variables and the transport's process-wide CA bundle for the
// rest of the process (see process_env.hpp): run them one after another, never in parallel.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/proxy_settings.hpp"

namespace vela::utils {

// Hosts, domains and address ranges that bypass proxies, one per line.
inline const std::filesystem::path NO_PROXY_FILE = "/etc/vela-telemetry/conf/proxy-whitelist.txt";

// CA bundles of the usual distributions, in the order they are tried.
inline const std::vector<std::filesystem::path> CA_BUNDLE_CANDIDATES = {
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
    "/usr/share/ssl/certs/ca-bundle.crt", "/usr/local/share/certs/ca-root-nss.crt", "/etc/ssl/cert.pem"};

struct ClientCertificate {
  std::string cert_file;
  std::string key_file;
};

struct ConnectionCheck {
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};
  std::optional<ProxySettings> proxy;  // made the process's proxy for the URL's scheme
  bool clear_proxy = false;            // remove every proxy variable first
  std::optional<std::string> ca_file;
  std::optional<ClientCertificate> client_cert;
  std::filesystem::path no_proxy_file = NO_PROXY_FILE;
  // No attempt starts after this point or lasts past it (a run-wide limit shared by many checks).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Fills NO_PROXY and no_proxy from the file when the environment has neither.
void init_no_proxy(const std::filesystem::path& no_proxy_file = NO_PROXY_FILE);

// The first existing CA bundle candidate.
std::optional<std::string> get_ssl_cert_file(
    const std::vector<std::filesystem::path>& candidates = CA_BUNDLE_CANDIDATES);

// The value of the last variable present among HTTPS_PROXY, HTTP_PROXY, https_proxy, http_proxy.
std::optional<std::string> get_any_http_proxy();

// True when the URL answered at all (any HTTP status); every failure is a false result.
bool connected(const std::string& url, const ConnectionCheck& check = {});

// The test behind `connected`: chooses the CA bundle, then tries the URL directly and through
// the environment's proxy in both forms (http:// and https://) as needed.
bool smart_connection_check(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                            const std::optional<std::string>& ca_file = std::nullopt,
                            const std::optional<ClientCertificate>& client_cert = std::nullopt,
                            const std::vector<std::filesystem::path>& ca_candidates = CA_BUNDLE_CANDIDATES,
                            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Makes the proxy the process's proxy for the target's scheme, spoken to over https or http,
// and removes the other scheme's variables.
void use_proxy(const std::string& full_proxy_url, const std::string& proxy_url, bool https_target,
               bool https_proxy);

// `utils check-connection`: logs the outcome; throws ExitRequest{1} when the URL is unreachable.
void check_connection(const std::string& url);

}  // namespace vela::utils
