/*
 * Decides whether a URL is reachable: it rewrites the process's proxy environment variables, then
 * sends a GET through the HTTP transport. connected applies the no-proxy file, an explicit proxy
 * and optional clearing, in that order, then calls smart_connection_check. That function picks the
 * CA bundle and chooses between a direct attempt and the proxy route. proxy_connection_check may
 * try direct, then the proxy in its preferred scheme, then the other scheme. Each switch goes
 * through use_proxy, which leaves its settings in the environment for the rest of the process.
 * check_connection adds a summary and exits with an error on failure.
 */
#include "utils/connection.hpp"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "utils/exit_request.hpp"
#include "utils/http_transport.hpp"
#include "utils/logging.hpp"
#include "utils/process_env.hpp"
#include "utils/text.hpp"
#include "utils/text_file.hpp"

namespace vela::utils {
namespace {

const Logger& log() {
  static const Logger logger("utils.connection");
  return logger;
}

struct ProxyVariable {
  const char* name;
  const char* label;  // as the clearing message names it
};
constexpr ProxyVariable kProxyVariables[] = {
    {"HTTPS_PROXY", "HTTPS"}, {"https_proxy", "https"}, {"HTTP_PROXY", "HTTP"}, {"http_proxy", "http"}};

bool starts_with(std::string_view text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// An empty string counts as absent, just like a missing value.
bool has_value(const std::optional<std::string>& value) { return value && !value->empty(); }

// One GET with "Connection: close"; proxies come from the environment, the server certificate
// is checked against the process-wide CA bundle or the built-in set.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The response status is not looked at: any answer the transport returns counts as reachable, and
// only a TransportError gives false.
bool attempt(const std::string& url, std::chrono::milliseconds timeout,
             const std::optional<ClientCertificate>& client_cert, const Deadline& deadline, bool is_retry = false) {
  if (deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      log().debug(fmt::format("No time left for checking {}", url));
      return false;
    }
    // The timeout shrinks to what is left of the deadline: 5000 ms with 1200 ms left becomes 1200
    // ms, for connecting and reading alike.
    timeout = std::min(timeout, left);
  }
  http::TransportSettings settings;
  settings.connect_timeout = timeout;
  settings.read_timeout = timeout;
  // A client certificate is used only when both its certificate and key paths are set.
  if (client_cert && !client_cert->cert_file.empty() && !client_cert->key_file.empty()) {
    settings.tls.client_cert = client_cert->cert_file;
    settings.tls.client_key = client_cert->key_file;
  }
  http::Request request;
  request.url = url;
  request.headers = {{"Connection", "close"}};
  try {
    // A new transport is built for each attempt, so each attempt sees the proxy variables as the
    // latest use_proxy left them.
    http::Transport transport(settings);
    transport.perform(request);
    return true;
  } catch (const http::TransportError& e) {
    // A timeout after the connection was established is a read timeout and is retried once; the
    // retry recomputes the deadline. Connect timeouts and other errors are not retried.
    const bool read_timeout = e.kind() == http::TransportError::Kind::Timeout && e.established();
    if (read_timeout && !is_retry) {
      log().debug("Read timeout occurred, 1 more try...");
      return attempt(url, timeout, client_cert, deadline, true);
    }
    if (read_timeout) {
      log().debug(fmt::format("Read timeout during connection check: {}", e.what()));
    } else if (e.kind() == http::TransportError::Kind::Timeout) {
      log().debug(fmt::format("Timeout error during connection check: {}", e.what()));
    } else {
      log().debug(fmt::format("Connection error during connection check: {}", e.what()));
    }
    return false;
  }
}

void choose_ca_bundle(const std::optional<std::string>& ca_file,
                      const std::vector<std::filesystem::path>& candidates) {
  auto announce = [](const std::string& bundle) {
    log().debug(fmt::format("URL connection check will use {} cacert file.", bundle));
  };
  // The first match wins: an explicit file, then a bundle already set in the process, then the
  // first existing candidate. Only the first and last change the process-wide setting.
  if (has_value(ca_file)) {
    announce(*ca_file);
    process_env::set_ca_bundle(*ca_file);
  } else if (auto current = process_env::ca_bundle()) {
    announce(*current);
  } else if (auto found = get_ssl_cert_file(candidates)) {
    announce(*found);
    process_env::set_ca_bundle(*found);
  }
}

// Tries the URL through the environment's proxy, first in the preferred form, then the other.
bool proxy_connection_check(const std::string& url, const std::string& scheme, std::chrono::milliseconds timeout,
                            const std::optional<std::string>& ca_file,
                            const std::optional<ClientCertificate>& client_cert, const Deadline& deadline) {
  const bool https_target = scheme == "https";
  // When the environment already selects a proxy for this URL, the direct attempt is skipped.
  const bool selected = environment_proxy_for(url).has_value();
  const ProxySettings settings;  // from the environment
  const std::string full = settings.get_full_proxy_url().value_or("");
  const std::string shown = settings.get_url().value_or(redact_proxy_url(full));
  const bool prefer_https = starts_with(full, "https://") || has_value(ca_file);

  bool ok = false;
  if (selected) {
    log().debug(fmt::format("Found selected {} proxy. Skipping connection check without proxy.", scheme));
  } else {
    log().debug(fmt::format("Not found {} proxy for {}. Trying without proxy first ...", scheme, url));
    ok = attempt(url, timeout, client_cert, deadline);
    if (!ok) log().debug(fmt::format("Now try proxies by setting {}", https_target ? "https_proxy" : "http_proxy"));
  }
  // Without a full proxy URL, the direct attempt is the only one; if a proxy was selected, no
  // attempt is made at all.
  if (full.empty()) return ok;
  if (!ok) {
    use_proxy(full, shown, https_target, prefer_https);
    ok = attempt(url, timeout, client_cert, deadline);
  }
  if (!ok) {
    use_proxy(full, shown, https_target, !prefer_https);
    ok = attempt(url, timeout, client_cert, deadline);
  }
  return ok;
}

}  // namespace

void init_no_proxy(const std::filesystem::path& no_proxy_file) {
  // A no-proxy list already in the environment, in either spelling, wins, and the file is not
  // read.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (auto value = process_env::get(name); has_value(value)) {
      log().debug(fmt::format("Found no proxy settings: {}", *value));
      return;
    }
  }
  // A missing file means no list; one that cannot be read as text is an error, not an empty list.
  const auto text = read_text_file_if_present(no_proxy_file, "no-proxy file");
  if (!text) return;
  std::istringstream in(*text);
  std::vector<std::string> patterns;
  for (std::string line; std::getline(in, line);) {
    if (auto pattern = trim(line); !pattern.empty()) patterns.push_back(pattern);
  }
  if (patterns.empty()) return;
  std::string shown;
  for (const auto& pattern : patterns) shown += (shown.empty() ? "'" : ", '") + pattern + "'";
  log().debug(fmt::format("Found whitlisted address patterns in whitelist file ({}): [{}]", no_proxy_file.string(),
                          shown));
  const std::string joined = fmt::format("{}", fmt::join(patterns, ","));
  process_env::set("NO_PROXY", joined);
  process_env::set("no_proxy", joined);
}

std::optional<std::string> get_ssl_cert_file(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // The first candidate that exists wins; an error while checking counts as absent, and
    // readability is not checked.
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

std::optional<std::string> get_any_http_proxy() {
  std::optional<std::string> found;
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"}) {
    // Every name is read and the last one set wins, so a set http_proxy overrides HTTPS_PROXY. An
    // empty value is returned too; callers test it with has_value.
    if (auto value = process_env::get(name)) found = value;
  }
  return found;
}

void use_proxy(const std::string& full_proxy_url, const std::string& proxy_url, bool https_target,
               bool https_proxy) {
  const std::string variable = https_target ? "https_proxy" : "http_proxy";
  const std::string other = https_target ? "http_proxy" : "https_proxy";
  // Both variables for the other scheme are removed, so only the target scheme's pair is set for
  // the next attempt.
  process_env::unset(other);
  process_env::unset(https_target ? "HTTP_PROXY" : "HTTPS_PROXY");

  std::string full = full_proxy_url;
  std::string shown = proxy_url;
  auto rewrite = [](std::string& text, std::string_view from, std::string_view to) {
    if (starts_with(text, from)) text = std::string(to) + text.substr(from.size());
  };
  if (https_proxy && starts_with(full, "http://")) {
    rewrite(full, "http://", "https://");
    rewrite(shown, "http://", "https://");
  } else if (!https_proxy && starts_with(full, "https://")) {
    rewrite(full, "https://", "http://");
    rewrite(shown, "https://", "http://");
  }
  process_env::set(variable, full);
  process_env::set(https_target ? "HTTPS_PROXY" : "HTTP_PROXY", full);
  log().debug(fmt::format("Proxy - use {}={}", variable, shown));
}

bool smart_connection_check(const std::string& url, std::chrono::milliseconds timeout,
                            const std::optional<std::string>& ca_file,
                            const std::optional<ClientCertificate>& client_cert,
                            const std::vector<std::filesystem::path>& ca_candidates, Deadline deadline) {
  choose_ca_bundle(ca_file, ca_candidates);
  // With no non-empty proxy variable, one direct attempt decides.
  if (!has_value(get_any_http_proxy())) return attempt(url, timeout, client_cert, deadline);
  // A URL covered by the no-proxy list also goes direct, and no proxy is tried.
  if (bypasses_proxy(url, environment_no_proxy())) {
    log().debug(fmt::format("{} should bypass proxies", url));
    return attempt(url, timeout, client_cert, deadline);
  }
  return proxy_connection_check(url, starts_with(url, "https://") ? "https" : "http", timeout, ca_file,
                                client_cert, deadline);
}

bool connected(const std::string& url, const ConnectionCheck& check) {
  init_no_proxy(check.no_proxy_file);
  // An explicit proxy fills the https pair for a URL starting with "https" or when a CA file is
  // given, and the http pair otherwise. The other pair is left as it was.
  if (check.proxy && check.proxy->get_full_proxy_url()) {
    const std::string& full = *check.proxy->get_full_proxy_url();
    if (starts_with(url, "https") || has_value(check.ca_file)) {
      log().debug(fmt::format("Use HTTPS_PROXY for checking {}", url));
      process_env::set("HTTPS_PROXY", full);
      process_env::set("https_proxy", full);
    } else {
      log().debug(fmt::format("Use HTTP_PROXY for checking {}", url));
      process_env::set("HTTP_PROXY", full);
      process_env::set("http_proxy", full);
    }
  }
  // Clearing runs after the explicit proxy was set, so clear_proxy removes that proxy again along
  // with any other.
  if (check.clear_proxy) {
    for (const auto& variable : kProxyVariables) {
      if (!process_env::get(variable.name)) continue;
      log().debug(fmt::format("{} proxy will be cleared for checking {} ", variable.label, url));
      process_env::unset(variable.name);
    }
  }
  for (const auto& variable : kProxyVariables) {
    if (process_env::get(variable.name)) log().debug(fmt::format("{} is set for {}", variable.name, url));
  }
  return smart_connection_check(url, check.timeout, check.ca_file, check.client_cert, CA_BUNDLE_CANDIDATES,
                                check.deadline);
}

void check_connection(const std::string& url) {
  std::string summary = "url: " + url;
  // The proxy shown is the last set variable, passed through get_url or redact_proxy_url, with its
  // scheme replaced by "http(s)://" since either form may be tried.
  if (auto proxy = get_any_http_proxy(); has_value(proxy)) {
    std::string shown = ProxySettings(*proxy).get_url().value_or(redact_proxy_url(*proxy));
    for (std::string_view scheme : {"https://", "http://"}) {
      if (starts_with(shown, scheme)) {
        shown = "http(s)://" + shown.substr(scheme.size());
        break;
      }
    }
    summary += ", proxy: " + shown;
  }
  // connected is called with its default check; its changes to the proxy variables remain after it
  // returns.
  if (connected(url)) {
    log().info(fmt::format("Connection successful. ({})", summary));
    return;
  }
  exit_with_error(log(), fmt::format("Connection failed. ({})", summary));
}

}  // namespace vela::utils
