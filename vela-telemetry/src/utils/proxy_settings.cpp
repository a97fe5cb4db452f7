/*
 * Works out which proxy an HTTP request uses and whether a no-proxy list exempts its host.
 * ProxySettings takes an explicit proxy URL with an optional user and password, else a full URL,
 * else the proxy variables of the environment, and splits the result into a credential-free URL
 * plus decoded user and password. parse_url_target turns a request URL into a lower-case scheme,
 * host and port through libcurl's URL parser. no_proxy_matches checks that host and port against
 * wildcard, CIDR, address and domain entries. environment_proxy_for combines these with the
 * environment, and redact_proxy_url drops credentials for messages.
 */
#include "utils/proxy_settings.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "utils/curl_library.hpp"
#include "utils/process_env.hpp"

namespace vela::utils {
namespace {

constexpr std::string_view kSchemeSeparator = "://";

// Each byte goes through unsigned char before std::tolower, since a negative char value is outside
// what tolower accepts.
std::string to_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// User names and passwords go into URLs percent-encoded, so ':' '@' '/' '%' in a password keep
// their meaning and the URL splits back into the same values.
std::string percent_encode(std::string_view text) {
  // Each byte outside the unreserved set becomes '%' and two upper-case hex digits, high nibble
  // first: '@' (0x40) becomes "%40", so "p@ss" encodes as "p%40ss"; bytes above 0x7F are encoded
  // one at a time.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// Gives -1 for a non-hex character so percent_decode can leave that '%' sequence as written.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes valid %XX sequences and keeps anything else as written ("50%off" stays as it is).
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both following characters must exist and be hex digits; a "%4" at the very end or "%zz" is
    // copied through unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A value that is set but empty counts as absent, so an empty HTTPS_PROXY does not hide a later
// name in the list.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The order of the names is the precedence: the first one with a non-empty value wins.
std::optional<std::string> first_non_empty_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = non_empty(process_env::get(name))) return value;
  }
  return std::nullopt;
}

// An address in network byte order, 4 or 16 bytes.
struct IpAddress {
  // Stays 0 until parse_ip fills it; size() gives 16 for every family other than AF_INET.
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  std::size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<IpAddress> parse_ip(std::string_view text) {
  std::string s(text);
  // A bracketed IPv6 literal such as "[::1]" is accepted as well as the bare form.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool in_network(const IpAddress& ip, const IpAddress& network, int prefix_bits) {
  if (ip.family != network.family) return false;
  int full_bytes = prefix_bits / 8;
  int rest_bits = prefix_bits % 8;
  if (std::memcmp(ip.bytes.data(), network.bytes.data(), full_bytes) != 0) return false;
  if (rest_bits == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest_bits));
  return (ip.bytes[full_bytes] & mask) == (network.bytes[full_bytes] & mask);
}

bool cidr_matches(const std::optional<IpAddress>& host_ip, std::string_view entry) {
  if (!host_ip) return false;
  auto slash = entry.find('/');
  auto network = parse_ip(entry.substr(0, slash));
  // The only caller passes entries that contain '/', so slash is a real position here.
  std::string_view bits_text = entry.substr(slash + 1);
  if (!network || bits_text.empty() || bits_text.size() > 3 ||
      !std::all_of(bits_text.begin(), bits_text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return false;  // not a range: ignored, as a malformed entry should not exempt anything
  }
  int bits = std::stoi(std::string(bits_text));
  if (bits > static_cast<int>(network->size() * 8)) return false;
  return in_network(*host_ip, *network, bits);
}

// Splits "host:port" or "[v6]:port"; a bare IPv6 address has no port.
std::pair<std::string, std::optional<int>> split_entry_port(const std::string& entry) {
  // A port is one to five digits, which std::stoi converts without overflow; values up to 99999
  // pass.
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 5 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
  };
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return {entry, std::nullopt};
    std::string host = entry.substr(1, close - 1);
    std::string rest = entry.substr(close + 1);
    // "[::1]:443" gives host "::1" and port 443; "[::1]" or a non-numeric tail gives no port.
    if (rest.size() > 1 && rest[0] == ':' && digits(rest.substr(1))) return {host, std::stoi(rest.substr(1))};
    return {host, std::nullopt};
  }
  // Only exactly one colon can mark a port: a bare IPv6 address such as "::1" has several and is
  // kept whole.
  if (std::count(entry.begin(), entry.end(), ':') == 1) {
    auto colon = entry.find(':');
    std::string port = entry.substr(colon + 1);
    if (digits(port)) return {entry.substr(0, colon), std::stoi(port)};
  }
  return {entry, std::nullopt};
}

std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> out;
  std::string current;
  for (char c : list) {
    // Commas and any whitespace both separate entries and empty pieces are dropped, so "a,, b"
    // gives "a" and "b".
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace

// Precedence is the proxy_url argument, else full_proxy_url, else the environment; empty strings
// count as not given, and the password is used only together with a user.
ProxySettings::ProxySettings(std::optional<std::string> full_proxy_url,
                             std::optional<std::string> proxy_url, std::optional<std::string> user,
                             std::optional<std::string> password) {
  full_proxy_url = non_empty(std::move(full_proxy_url));
  proxy_url = non_empty(std::move(proxy_url));
  user = non_empty(std::move(user));

  if (proxy_url) {
    auto sep = proxy_url->find(kSchemeSeparator);
    if (sep == std::string::npos) {
      // The error shows the URL through redact_proxy_url, so credentials written into it stay out
      // of the message.
      throw ProxySettingsError("Proxy URL \"" + redact_proxy_url(*proxy_url) +
                               "\" has no scheme; write it as http://host:port or https://host:port");
    }
    std::string scheme = proxy_url->substr(0, sep);
    std::string rest = proxy_url->substr(sep + kSchemeSeparator.size());
    std::string credentials;
    if (user) {
      // The given user replaces any credentials written into the URL itself.
      if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
      // Both parts are percent-encoded so the split below recovers them: user "a" with password
      // "p:w" gives "a:p%3Aw@".
      credentials = percent_encode(*user) + ":" + percent_encode(password.value_or("")) + "@";
    }
    full_url_ = scheme + std::string(kSchemeSeparator) + credentials + rest;
  } else if (full_proxy_url) {
    full_url_ = std::move(full_proxy_url);
  } else {
    // Here upper-case names come first, and HTTPS_PROXY before HTTP_PROXY, whatever the request's
    // scheme.
    full_url_ = first_non_empty_env({"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"});
  }
  if (!full_url_) return;

  const std::string& full = *full_url_;
  // With no '@' there are no credentials: user_ and password_ keep their defaults and the URL is
  // used whole.
  if (full.find('@') == std::string::npos) {
    url_ = full;
    return;
  }
  auto sep = full.find(kSchemeSeparator);
  // Without a scheme separator, or with nothing after it, nothing is split out and url_ stays
  // unset.
  if (sep == std::string::npos) return;
  std::string rest = full.substr(sep + kSchemeSeparator.size());
  if (rest.empty()) return;
  // The last "@" ends the credentials: a host never holds one, a password may.
  auto at = rest.rfind('@');
  std::string credentials = rest.substr(0, at);
  // The first ':' splits user from password, so the password may hold more colons; with no colon
  // the password is empty.
  auto colon = credentials.find(':');
  user_ = percent_decode(credentials.substr(0, colon));
  password_ = colon == std::string::npos ? std::string() : percent_decode(credentials.substr(colon + 1));
  url_ = full.substr(0, sep) + std::string(kSchemeSeparator) + rest.substr(at + 1);
}

std::pair<std::string, std::string> ProxySettings::get_host_and_port() const {
  // Both parts are empty when no proxy URL was found.
  if (!url_) return {"", ""};
  std::string_view rest = *url_;
  if (auto sep = rest.find(kSchemeSeparator); sep != std::string_view::npos) {
    rest = rest.substr(sep + kSchemeSeparator.size());
  }
  // Anything from the first '/' on, a path, is dropped before host and port are read.
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close != std::string_view::npos) {
      std::string host(rest.substr(1, close - 1));
      auto after = rest.substr(close + 1);
      if (after.size() > 1 && after.front() == ':') return {host, std::string(after.substr(1))};
      // A bracketed IPv6 host comes back without brackets, with "80" when no port follows.
      return {host, "80"};
    }
  }
  auto colon = rest.find(':');
  // "proxy" gives ("proxy", "80") and "proxy:3128" gives ("proxy", "3128").
  if (colon == std::string_view::npos) return {std::string(rest), "80"};
  std::string_view port = rest.substr(colon + 1);
  port = port.substr(0, port.find(':'));
  return {std::string(rest.substr(0, colon)), std::string(port)};
}

std::optional<UrlTarget> parse_url_target(std::string_view url) {
  const CurlLibrary& curl = curl_library();
  // The parse handle is released through the library's own cleanup on every return path.
  std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl.url(), curl.url_cleanup);
  if (!handle) return std::nullopt;
  if (curl.url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  // Each string the library allocates is copied, then freed with the library's free.
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl.url_get(handle.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl.free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  // CURLU_DEFAULT_PORT fills in the scheme's default when the URL names no port, 443 for https; a
  // port still unknown leaves 0.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty()) return std::nullopt;
  UrlTarget target;
  target.scheme = to_lower(*scheme);
  target.host = to_lower(*host);
  // IPv6 hosts come back in brackets; they are stripped so the host compares equal to a no-proxy
  // address entry.
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  target.port = port ? std::atoi(port->c_str()) : 0;
  return target;
}

bool no_proxy_matches(std::string_view host_in, int port, std::string_view no_proxy) {
  // The host is normalised as the entries are: lower case, no brackets, no trailing dots, so
  // "Example.COM." matches "example.com".
  std::string host = to_lower(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  const auto host_ip = parse_ip(host);

  for (const std::string& raw : split_list(no_proxy)) {
    std::string entry = to_lower(raw);
    // A lone "*" exempts every host.
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (cidr_matches(host_ip, entry)) return true;
      continue;
    }
    auto [name, entry_port] = split_entry_port(entry);
    // An entry with a port applies to that port only: "host:8080" does not exempt host on port
    // 443.
    if (entry_port && *entry_port != port) continue;
    // Address entries match only the exact same address bytes, never as a domain suffix.
    if (auto entry_ip = parse_ip(name)) {
      if (host_ip && host_ip->family == entry_ip->family &&
          std::memcmp(host_ip->bytes.data(), entry_ip->bytes.data(), host_ip->size()) == 0) {
        return true;
      }
      continue;
    }
    // Domain: "example.com", ".example.com" and "*.example.com" all cover the domain itself
    // and every name below it.
    if (name.rfind("*.", 0) == 0) name = name.substr(2);
    while (!name.empty() && name.front() == '.') name.erase(0, 1);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) continue;
    // A suffix match needs a dot right before it, so "example.com" covers "api.example.com" but
    // not "myexample.com".
    if (host == name) return true;
    if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool bypasses_proxy(std::string_view url, std::string_view no_proxy) {
  auto target = parse_url_target(url);
  // A URL that cannot be parsed never bypasses the proxy.
  return target && no_proxy_matches(target->host, target->port, no_proxy);
}

std::string environment_no_proxy() {
  // The lower-case name wins, and a variable set to "" still wins, since only an unset one falls
  // through to NO_PROXY.
  if (auto value = process_env::get("no_proxy")) return *value;
  if (auto value = process_env::get("NO_PROXY")) return *value;
  return "";
}

std::optional<std::string> environment_proxy_for(std::string_view url) {
  auto target = parse_url_target(url);
  if (!target) return std::nullopt;
  // For https the names tried are https_proxy, HTTPS_PROXY, all_proxy and ALL_PROXY, and the first
  // non-empty value is taken.
  std::string lower_name = target->scheme + "_proxy";
  std::string upper_name = lower_name;
  std::transform(upper_name.begin(), upper_name.end(), upper_name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto proxy = first_non_empty_env({lower_name.c_str(), upper_name.c_str(), "all_proxy", "ALL_PROXY"});
  if (!proxy) return std::nullopt;
  // A no-proxy match for the target's host and port means a direct connection, reported as no
  // proxy.
  if (no_proxy_matches(target->host, target->port, environment_no_proxy())) return std::nullopt;
  return proxy;
}

std::string redact_proxy_url(std::string_view url) {
  auto sep = url.find(kSchemeSeparator);
  std::size_t start = sep == std::string_view::npos ? 0 : sep + kSchemeSeparator.size();
  auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

}  // namespace vela::utils
