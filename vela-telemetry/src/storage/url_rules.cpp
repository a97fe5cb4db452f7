/*
 * Helpers for building and vetting HTTP requests: percent-encoding, form bodies and origin
 * extraction. require_secure_url checks that a URL's origin uses https, or plain http to a
 * loopback host, before anything is sent there. env_value reads an environment variable, giving an
 * empty string when it is unset.
 */
#include "storage/url_rules.hpp"

#include <arpa/inet.h>

#include "storage/upload_targets.hpp"
#include "utils/process_env.hpp"
#include "utils/text.hpp"

namespace vela::storage {

std::string percent_encode(std::string_view text, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    // Both name and value are percent-encoded, slash included, so a space becomes "%20" rather
    // than "+".
    body += percent_encode(name) + "=" + percent_encode(value);
  }
  return body;
}

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto end = url.find_first_of("/?#", scheme_end + 3);
  return utils::to_lower(url.substr(0, end));
}

namespace {

// Host of an origin, without user information and port; brackets kept for IPv6.
std::string host_of(const std::string& origin) {
  std::string host = origin.substr(origin.find("://") + 3);
  if (auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

// "localhost", "[::1]" or an IPv4 address in 127.0.0.0/8; a name such as
// "127.0.0.1.example.com" is a remote host.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  // inet_pton accepts only dotted IPv4 here, and the top octet of the address in host order must
  // be 127.
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

void require_secure_url(const std::string& url, std::string_view purpose) {
  const std::string origin = origin_of(url);
  // Only the lowercased origin is checked, so the scheme test ignores case.
  if (origin.rfind("https://", 0) == 0) return;
  if (origin.rfind("http://", 0) == 0 && is_loopback_host(host_of(origin))) return;
  throw StorageError("Refusing to send " + std::string(purpose) + " to " + url +
                     ": only https endpoints (or plain http on loopback) are accepted");
}

// An unset variable and an empty one both come back as "".
std::string env_value(const char* name) { return utils::process_env::get(name).value_or(""); }

}  // namespace vela::storage
