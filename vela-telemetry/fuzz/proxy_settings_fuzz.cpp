// Feeds arbitrary texts to the proxy and no-proxy parsing: the input is a URL, a NUL byte, a
// no-proxy list, a NUL byte, a proxy URL. Every text must end in an answer or a
// ProxySettingsError, never a crash or another exception.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/proxy_settings.hpp"

namespace {

std::string_view next_part(std::string_view& rest) {
  const size_t nul = rest.find('\0');
  std::string_view part = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view url = next_part(rest);
  const std::string_view no_proxy = next_part(rest);
  const std::string_view proxy = next_part(rest);

  if (auto target = vela::utils::parse_url_target(url))
    (void)vela::utils::no_proxy_matches(target->host, target->port, no_proxy);
  (void)vela::utils::bypasses_proxy(url, no_proxy);
  (void)vela::utils::no_proxy_matches(url, 443, no_proxy);
  (void)vela::utils::redact_proxy_url(proxy);
  try {
    // The other two texts double as user and password, which are percent-encoded into the URL.
    vela::utils::ProxySettings settings(std::nullopt, std::string(proxy), std::string(url), std::string(no_proxy));
    (void)settings.get_host_and_port();
  } catch (const vela::utils::ProxySettingsError&) {}
  try {
    vela::utils::ProxySettings settings{std::string(proxy)};
    (void)settings.get_host_and_port();
  } catch (const vela::utils::ProxySettingsError&) {}
  return 0;
}
