#pragma once
// AWS credentials from the default chain, in the usual order: environment variables, the shared
// credentials and config files, a web identity token, container credentials, and the instance
// profile through the instance metadata service (token flow). Secrets never reach a log line.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "storage/s3/config.hpp"
#include "utils/http_transport.hpp"

namespace vela::storage::s3 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  std::string source;         // where they came from, for debug lines ("env", "shared-credentials-file", ...)
  std::optional<std::chrono::system_clock::time_point> expiration;
};

// No usable credentials, or a source that is set up but broken; the text says which.
class CredentialsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CredentialChainOptions {
  // Region for the security token service (web identity); its endpoint can also be chosen with
  // AWS_ENDPOINT_URL_STS / AWS_ENDPOINT_URL.
  std::string region = "us-east-1";
  // Limits for the link-local metadata and container endpoints, which answer at once or never.
  std::chrono::milliseconds metadata_timeout{std::chrono::seconds(1)};
};

// Walks the chain once; throws CredentialsError("Unable to locate credentials") when no source has
// any, or a more precise CredentialsError when a source is present but unusable.
Credentials resolve_credentials(const EnvLookup& env, const SharedFiles& files,
                                utils::http::Transport& transport,
                                const CredentialChainOptions& options = {});

// Resolves on first use and again shortly before temporary credentials expire. Thread-safe.
class CredentialCache {
 public:
  CredentialCache(EnvLookup env, SharedFiles files, utils::http::Transport& transport,
                  CredentialChainOptions options);
  Credentials get();

 private:
  EnvLookup env_;
  SharedFiles files_;
  utils::http::Transport& transport_;
  CredentialChainOptions options_;
  std::mutex mutex_;
  std::optional<Credentials> cached_;
};

// Parses the ISO 8601 times the credential endpoints send ("2026-12-15T13:00:00Z").
std::optional<std::chrono::system_clock::time_point> parse_iso8601(const std::string& text);

}  // namespace vela::storage::s3
