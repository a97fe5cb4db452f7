#pragma once
// Small URL rules of this client: encoding of names and form fields, and where a secret
// (a bearer token, a client secret) may be sent.
#include <string>
#include <string_view>
#include <vector>
#include <utility>

namespace vela::storage::azure_blob {

// RFC 3986 percent-encoding; "/" stays as it is when `keep_slash` (file paths).
std::string percent_encode(std::string_view text, bool keep_slash = false);

// "application/x-www-form-urlencoded" body from name/value pairs.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// Secrets travel over https only; plain http is accepted for loopback hosts (local test
// servers, emulators). Throws StorageError naming `purpose` otherwise.
void require_secure_url(const std::string& url, std::string_view purpose);

// Value of an environment variable, empty when unset.
std::string env_value(const char* name);

}  // namespace vela::storage::azure_blob
