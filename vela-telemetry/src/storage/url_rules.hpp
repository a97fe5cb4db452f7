#pragma once
// URL rules of the storage clients: encoding of names and form fields, and where a secret
// (a bearer token, a client secret, a signed assertion) may be sent.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vela::storage {

// RFC 3986 percent-encoding of every byte but the unreserved ones; "/" stays as it is when
// `keep_slash` (file paths).
std::string percent_encode(std::string_view text, bool keep_slash = false);

// "application/x-www-form-urlencoded" body from name/value pairs.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// "scheme://host[:port]" of a URL, lower-cased scheme and host; empty without "://".
std::string origin_of(std::string_view url);

// Secrets travel over https only; plain http is accepted for loopback hosts (local test
// servers, emulators). Throws StorageError naming `purpose` otherwise.
void require_secure_url(const std::string& url, std::string_view purpose);

// Value of an environment variable, empty when unset.
std::string env_value(const char* name);

}  // namespace vela::storage
