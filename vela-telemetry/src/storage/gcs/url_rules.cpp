/*
 * Holds the client's URL rules: percent-encoding of names, reading an environment variable as a
 * string, and the check of where a secret may be sent. require_secure_url lowercases the URL's
 * origin with origin_of before host_of picks out the host, so the scheme and loopback comparisons
 * work on lowercase text.
 */
#include "storage/gcs/url_rules.hpp"

#include <cctype>
#include <cstdlib>

#include "storage/upload_targets.hpp"

namespace vela::storage::gcs {

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high nibble comes first, then the low one. A space (0x20) becomes "%20" and "/"
      // becomes "%2F"; the unsigned char keeps bytes above 0x7F in range of the table.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto end = url.find_first_of("/?#", scheme_end + 3);
  std::string origin(url.substr(0, end));
  for (auto& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

namespace {

std::string host_of(const std::string& origin) {
  std::string host = origin.substr(origin.find("://") + 3);
  if (auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

}  // namespace

void require_secure_url(const std::string& url, std::string_view purpose) {
  const std::string origin = origin_of(url);
  if (origin.rfind("https://", 0) == 0) return;
  if (origin.rfind("http://", 0) == 0) {
    const std::string host = host_of(origin);
    if (host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0) return;
  }
  throw StorageError("Refusing to send " + std::string(purpose) + " to " + url +
                     ": only https endpoints (or plain http on loopback) are accepted");
}

std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  // Unset and set-but-empty both give "".
  return value ? std::string(value) : std::string();
}

}  // namespace vela::storage::gcs
