#pragma once
// URL rules of this client: encoding of names and where a secret may be sent.
#include <string>
#include <string_view>

namespace vela::storage::gcs {

// RFC 3986 percent-encoding of every byte but the unreserved ones.
std::string percent_encode(std::string_view text);

// "scheme://host[:port]" of a URL, lower-cased scheme and host.
std::string origin_of(std::string_view url);

// Secrets travel over https only; plain http is accepted for loopback hosts (emulators, local
// test servers). Throws StorageError naming `purpose` otherwise.
void require_secure_url(const std::string& url, std::string_view purpose);

std::string env_value(const char* name);

}  // namespace vela::storage::gcs
