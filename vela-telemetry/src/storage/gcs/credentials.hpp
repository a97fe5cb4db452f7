#pragma once
// Google OAuth 2.0 access tokens for Cloud Storage: a service-account key file (an RS256-signed
// JWT exchanged at the file's "token_uri"), or the default credentials: the key file named by
// GOOGLE_APPLICATION_CREDENTIALS, then the metadata server of the machine (GCE_METADATA_HOST
// picks another host). With STORAGE_EMULATOR_HOST set and no key file, requests go unauthenticated,
// as an emulator expects. Tokens and keys never reach a log line or an error text.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "utils/http_transport.hpp"

namespace vela::storage::gcs {

inline constexpr const char* STORAGE_SCOPES =
    "https://www.googleapis.com/auth/devstorage.full_control "
    "https://www.googleapis.com/auth/devstorage.read_only "
    "https://www.googleapis.com/auth/devstorage.read_write";
inline constexpr const char* DEFAULT_METADATA_HOST = "metadata.google.internal";

class Credentials {
 public:
  virtual ~Credentials() = default;
  // Value of the Authorization header, or nullopt for unauthenticated requests.
  virtual std::optional<std::string> authorization() = 0;
};

// From a service-account JSON key file; the file is checked at once.
std::unique_ptr<Credentials> service_account_credentials(const std::filesystem::path& key_file,
                                                         utils::http::Transport& transport);

// The machine's service account, through the metadata server.
std::unique_ptr<Credentials> metadata_server_credentials(utils::http::Transport& transport);

// GOOGLE_APPLICATION_CREDENTIALS, else the metadata server (checked on first use).
std::unique_ptr<Credentials> default_credentials(utils::http::Transport& transport);

// The credentials of a command: the key file when given, else none for an emulator, else the defaults.
std::unique_ptr<Credentials> make_credentials(const std::optional<std::filesystem::path>& key_file,
                                              utils::http::Transport& transport);

}  // namespace vela::storage::gcs
