#pragma once
// How a proxy is described (`ProxySettings`), how the environment chooses one for a URL, and
// which hosts bypass it (no-proxy lists: exact hosts, domain suffixes with or without a leading
// dot, "*", IP addresses, CIDR ranges, optionally with ":port").
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vela::utils {

// A proxy URL given by a caller that cannot be used. The text never holds credentials.
class ProxySettingsError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class ProxySettings {
 public:
  // With a proxy URL, the full URL is built from it and the user and password; otherwise the
  // full URL is taken as given; with neither, it comes from HTTPS_PROXY, HTTP_PROXY,
  // https_proxy, http_proxy (first non-empty). Empty texts count as not given.
  // Throws ProxySettingsError for a proxy URL without "scheme://".
  explicit ProxySettings(std::optional<std::string> full_proxy_url = std::nullopt,
                         std::optional<std::string> proxy_url = std::nullopt,
                         std::optional<std::string> user = std::nullopt,
                         std::optional<std::string> password = std::nullopt);

  // scheme://[user:password@]host:port; user and password percent-encoded.
  const std::optional<std::string>& get_full_proxy_url() const { return full_url_; }
  // scheme://host:port, without credentials: the form that may be logged or shown.
  const std::optional<std::string>& get_url() const { return url_; }
  const std::optional<std::string>& get_user() const { return user_; }
  const std::optional<std::string>& get_password() const { return password_; }
  // Host and port of the proxy URL; the port is "80" when the URL names none; two empty texts
  // without a proxy.
  std::pair<std::string, std::string> get_host_and_port() const;

 private:
  std::optional<std::string> full_url_;
  std::optional<std::string> url_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
};

// The parts of a URL that proxy choice depends on. Host is lower-case, IPv6 without brackets;
// the port is the scheme's default when the URL names none.
struct UrlTarget {
  std::string scheme;
  std::string host;
  int port = 0;
};
// None when the text is not an absolute http(s)-style URL.
std::optional<UrlTarget> parse_url_target(std::string_view url);

// True when the host (and port) is exempt by a comma- or blank-separated no-proxy list.
bool no_proxy_matches(std::string_view host, int port, std::string_view no_proxy);
// The same for a URL; a URL that cannot be parsed is never exempt.
bool bypasses_proxy(std::string_view url, std::string_view no_proxy);

// The environment's no-proxy list: no_proxy, else NO_PROXY, else "".
std::string environment_no_proxy();
// The proxy that the environment selects for this URL: <scheme>_proxy (lower case first, then
// upper case), else all_proxy / ALL_PROXY; none when no variable is set or the host is exempt.
std::optional<std::string> environment_proxy_for(std::string_view url);

// The proxy URL with any user:password@ part removed, for log lines and messages.
std::string redact_proxy_url(std::string_view url);

}  // namespace vela::utils
