#pragma once
// Microsoft Entra tokens for the storage service: the managed identity of the machine, or the
// default chain (environment: client secret, client certificate, workload identity; then the
// managed identity). Endpoints follow the variables every Azure client honours:
//   AZURE_AUTHORITY_HOST                  token authority (default https://login.microsoftonline.com)
//   AZURE_POD_IDENTITY_AUTHORITY_HOST     instance metadata endpoint (default http://169.254.169.254)
//   IDENTITY_ENDPOINT + IDENTITY_HEADER   App Service managed identity endpoint
//   AZURE_TENANT_ID, AZURE_CLIENT_ID, AZURE_CLIENT_SECRET, AZURE_CLIENT_CERTIFICATE_PATH,
//   AZURE_FEDERATED_TOKEN_FILE            service principal and workload identity settings
// Tokens never reach a log line or an error text.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/upload_targets.hpp"
#include "utils/http_transport.hpp"

namespace vela::storage::azure_blob {

// Scope of the storage service for tokens from the authority, and its resource for the
// managed identity endpoints.
inline constexpr const char* STORAGE_SCOPE = "https://storage.azure.com/.default";
inline constexpr const char* DEFAULT_AUTHORITY_HOST = "https://login.microsoftonline.com";
inline constexpr const char* IMDS_AUTHORITY = "http://169.254.169.254";

struct AccessToken {
  std::string token;
  std::chrono::system_clock::time_point expires_on;
};

// A credential that has nothing to work with here (not configured, no identity endpoint): the
// default chain moves on to the next one. Alone, it fails the command like any other error.
class CredentialUnavailable : public StorageError {
 public:
  using StorageError::StorageError;
};

class TokenCredential {
 public:
  virtual ~TokenCredential() = default;
  virtual AccessToken get_token(const std::string& scope) = 0;
  virtual std::string name() const = 0;
};

// Service principal or workload identity: a token from the authority's v2.0 token endpoint.
// Exactly one proof of identity is used: a secret, a certificate file (PEM with the certificate
// and its unencrypted private key), or a federated token file.
struct ServicePrincipal {
  std::string tenant_id;
  std::string client_id;
  std::string client_secret;
  std::string certificate_path;
  std::string federated_token_file;
};

std::unique_ptr<TokenCredential> make_service_principal_credential(ServicePrincipal principal,
                                                                   std::string authority_host,
                                                                   utils::http::Transport& transport);

// The machine's managed identity: the App Service endpoint when IDENTITY_ENDPOINT and
// IDENTITY_HEADER are set, else the instance metadata endpoint. `client_id` picks a user-assigned
// identity. `in_chain`: an endpoint that cannot be reached makes the credential unavailable
// rather than failed.
std::unique_ptr<TokenCredential> make_managed_identity_credential(utils::http::Transport& transport,
                                                                  const std::string& client_id = "",
                                                                  bool in_chain = false);

// The default chain read from the process environment.
std::unique_ptr<TokenCredential> make_default_credential(utils::http::Transport& transport);

// Keeps a token until five minutes before it expires, so many files share one token.
std::unique_ptr<TokenCredential> with_token_cache(std::unique_ptr<TokenCredential> inner);

}  // namespace vela::storage::azure_blob
