/*
 * Produces Microsoft Entra access tokens behind TokenCredential in three forms. A service
 * principal posts a client_credentials form with a secret, a certificate-signed assertion or a
 * federated token. A managed identity asks the App Service or instance metadata endpoint. A chain
 * tries credentials in order and passes over those that throw CredentialUnavailable. token_from
 * reads every token answer the same way, and CachedCredential wraps any credential to reuse its
 * token under a mutex. make_default_credential reads the environment once, while the managed
 * identity reads its variables at every get_token.
 */
#include "storage/azure_blob/credentials.hpp"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "storage/azure_blob/client_assertion.hpp"
#include "storage/url_rules.hpp"
#include "utils/text_file.hpp"

namespace vela::storage::azure_blob {

namespace http = utils::http;
using Clock = std::chrono::system_clock;

namespace {

// "https://storage.azure.com/.default" -> "https://storage.azure.com" for the identity endpoints.
std::string resource_of(const std::string& scope) {
  // The suffix is stripped only when something comes before it, so "/.default" alone is returned
  // unchanged.
  const std::string suffix = "/.default";
  if (scope.size() > suffix.size() && scope.compare(scope.size() - suffix.size(), suffix.size(), suffix) == 0)
    return scope.substr(0, scope.size() - suffix.size());
  return scope;
}

// Expiry from "expires_on" (epoch seconds, number or text) or "expires_in" (seconds from now).
Clock::time_point expiry_of(const nlohmann::json& answer) {
  // Accepts an integer or text of digits; a floating-point number, or text that stoll rejects,
  // yields nullopt so the next field is tried.
  auto seconds = [](const nlohmann::json& v) -> std::optional<long long> {
    try {
      if (v.is_number_integer()) return v.get<long long>();
      if (v.is_string()) return std::stoll(v.get<std::string>());
    } catch (const std::exception&) {
    }
    return std::nullopt;
  };
  // The absolute expires_on is preferred over the relative expires_in. The five-minute fallback
  // equals the cache's margin, so a token without an expiry is fetched again on its next use.
  if (answer.contains("expires_on"))
    if (auto on = seconds(answer["expires_on"])) return Clock::time_point(std::chrono::seconds(*on));
  if (answer.contains("expires_in"))
    if (auto in = seconds(answer["expires_in"])) return Clock::now() + std::chrono::seconds(*in);
  return Clock::now() + std::chrono::minutes(5);
}

// The token of a 200 answer, or a StorageError naming the credential and the service's own
// explanation (never the request, which carries the secret).
AccessToken token_from(const http::Response& response, const std::string& who) {
  // With exceptions off, a body that is not JSON parses to a discarded value, so such an answer
  // yields only "HTTP <status>". A 200 without a string access_token fails the same way.
  nlohmann::json answer = nlohmann::json::parse(response.body, nullptr, false);
  if (response.status == 200 && answer.is_object() && answer.contains("access_token") &&
      answer["access_token"].is_string())
    return {answer["access_token"].get<std::string>(), expiry_of(answer)};
  std::string detail = "HTTP " + std::to_string(response.status);
  if (answer.is_object()) {
    // The first string field in this order wins. A 401 carrying error "invalid_client" and
    // error_description "bad secret" gives "... authentication failed: HTTP 401: bad secret".
    for (const char* key : {"error_description", "message", "error"}) {
      if (answer.contains(key) && answer[key].is_string()) {
        detail += ": " + answer[key].get<std::string>();
        break;
      }
    }
  }
  throw StorageError(who + " authentication failed: " + detail);
}

// The tenant becomes a path segment of the token URL, so anything but letters, digits, "-" and "."
// is refused, and so is an empty id.
bool valid_tenant(const std::string& tenant) {
  if (tenant.empty()) return false;
  for (char c : tenant)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return true;
}

// Turns TextFileError into StorageError and drops trailing whitespace, such as the final newline
// of a token file.
std::string read_text_file(const std::string& path, const std::string& what) {
  std::string content;
  try {
    content = utils::read_text_file(path, what);
  } catch (const utils::TextFileError& e) {
    throw StorageError(e.what());
  }
  while (!content.empty() && std::isspace(static_cast<unsigned char>(content.back()))) content.pop_back();
  return content;
}

// The proof follows a fixed precedence, the same one name() reports: a non-empty secret, else the
// certificate, else the federated token file. The certificate is loaded once in the constructor,
// so a missing or bad PEM fails at construction. The federated file is read at every request.
class ServicePrincipalCredential : public TokenCredential {
 public:
  ServicePrincipalCredential(ServicePrincipal principal, std::string authority_host,
                             http::Transport& transport)
      : p_(std::move(principal)), transport_(transport) {
    if (!valid_tenant(p_.tenant_id))
      throw StorageError("Invalid tenant id \"" + p_.tenant_id +
                         "\": only letters, digits, \"-\" and \".\" are allowed");
    while (!authority_host.empty() && authority_host.back() == '/') authority_host.pop_back();
    token_url_ = authority_host + "/" + p_.tenant_id + "/oauth2/v2.0/token";
    if (!p_.certificate_path.empty()) certificate_ = std::make_unique<CertificateKey>(p_.certificate_path);
  }

  std::string name() const override {
    if (!p_.client_secret.empty()) return "ClientSecretCredential";
    if (certificate_) return "ClientCertificateCredential";
    return "WorkloadIdentityCredential";
  }

  AccessToken get_token(const std::string& scope) override {
    require_secure_url(token_url_, "client credentials");
    std::vector<std::pair<std::string, std::string>> form = {
        {"client_id", p_.client_id}, {"grant_type", "client_credentials"}, {"scope", scope}};
    const std::string assertion_type = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
    if (!p_.client_secret.empty()) {
      form.emplace_back("client_secret", p_.client_secret);
    } else if (certificate_) {
      form.emplace_back("client_assertion_type", assertion_type);
      // The assertion's audience is the token URL itself, and the assertion is signed afresh with
      // the current time at every request.
      form.emplace_back("client_assertion", certificate_->assertion(p_.client_id, token_url_, Clock::now()));
    } else {
      // The federated token is rotated by the platform: read it for every request.
      form.emplace_back("client_assertion_type", assertion_type);
      form.emplace_back("client_assertion",
                        read_text_file(p_.federated_token_file, "federated token file"));
    }
    http::Request request;
    request.method = "POST";
    request.url = token_url_;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    request.body = form_body(form);
    request.total_timeout = std::chrono::seconds(60);
    http::Response response;
    try {
      response = transport_.perform(request);
    } catch (const http::TransportError& e) {
      // A transport error becomes a StorageError, not CredentialUnavailable. In the default chain,
      // a configured principal whose endpoint cannot be reached therefore ends the chain.
      throw StorageError(name() + " authentication failed: " + e.what());
    }
    return token_from(response, name());
  }

 private:
  ServicePrincipal p_;
  http::Transport& transport_;
  std::string token_url_;
  std::unique_ptr<CertificateKey> certificate_;
};

class ManagedIdentityCredential : public TokenCredential {
 public:
  ManagedIdentityCredential(http::Transport& transport, std::string client_id, bool in_chain)
      : transport_(transport), client_id_(std::move(client_id)), in_chain_(in_chain) {}

  std::string name() const override { return "ManagedIdentityCredential"; }

  // The query starts with "&" because in both URLs it follows the api-version parameter.
  AccessToken get_token(const std::string& scope) override {
    const std::string resource = resource_of(scope);
    http::Request request;
    const std::string app_service_endpoint = env_value("IDENTITY_ENDPOINT");
    const std::string app_service_header = env_value("IDENTITY_HEADER");
    std::string query = "&resource=" + percent_encode(resource);
    if (!client_id_.empty()) query += "&client_id=" + percent_encode(client_id_);
    // Both variables must be set; with only one of them, the instance metadata endpoint is used.
    if (!app_service_endpoint.empty() && !app_service_header.empty()) {
      require_secure_url(app_service_endpoint, "the managed identity header");
      request.url = app_service_endpoint + "?api-version=2019-08-01" + query;
      request.headers = {{"X-IDENTITY-HEADER", app_service_header}};
    } else {
      std::string authority = env_value("AZURE_POD_IDENTITY_AUTHORITY_HOST");
      if (authority.empty()) authority = IMDS_AUTHORITY;
      while (!authority.empty() && authority.back() == '/') authority.pop_back();
      request.url = authority + "/metadata/identity/oauth2/token?api-version=2018-02-01" + query;
      request.headers = {{"Metadata", "true"}};
    }
    // Off Azure nothing answers at the metadata address: give up quickly.
    request.connect_timeout = std::chrono::seconds(2);
    request.total_timeout = std::chrono::seconds(30);

    http::Response response;
    try {
      response = transport_.perform(request);
    } catch (const http::TransportError& e) {
      const std::string text = "ManagedIdentityCredential authentication unavailable, no managed identity endpoint found (" +
                               std::string(e.what()) + ")";
      if (in_chain_) throw CredentialUnavailable(text);
      throw StorageError(text);
    }
    // 400 from the metadata endpoint: this machine has no identity (or not the one asked for).
    if (response.status == 400 && in_chain_)
      throw CredentialUnavailable("ManagedIdentityCredential authentication unavailable, no identity is assigned to this resource");
    // Any other status, and a 400 outside a chain, goes to token_from and fails with the service's
    // explanation. Inside a chain, that failure ends the chain.
    return token_from(response, name());
  }

 private:
  http::Transport& transport_;
  std::string client_id_;
  bool in_chain_;
};

// skipped_ holds messages for credentials the factory did not build. They open the final error,
// followed by each CredentialUnavailable text in chain order. Any other exception from a
// credential leaves the loop at once.
class ChainedCredential : public TokenCredential {
 public:
  explicit ChainedCredential(std::vector<std::unique_ptr<TokenCredential>> chain,
                             std::vector<std::string> skipped)
      : chain_(std::move(chain)), skipped_(std::move(skipped)) {}

  std::string name() const override { return "DefaultAzureCredential"; }

  // The first credential that can work decides: an unavailable one passes to the next, a
  // configured one that fails ends the chain with its own error.
  AccessToken get_token(const std::string& scope) override {
    std::vector<std::string> attempts = skipped_;
    for (auto& credential : chain_) {
      try {
        return credential->get_token(scope);
      } catch (const CredentialUnavailable& e) {
        attempts.push_back(e.what());
      }
    }
    std::string text = "DefaultAzureCredential failed to retrieve a token from the included credentials.";
    // Each message gets a closing ".", giving for example "... included credentials.
    // EnvironmentCredential authentication unavailable, environment variables are not fully
    // configured."
    for (const auto& a : attempts) text += " " + a + ".";
    throw StorageError(text);
  }

 private:
  std::vector<std::unique_ptr<TokenCredential>> chain_;
  std::vector<std::string> skipped_;
};

// Holds one token for one scope, and asking for another scope replaces it, so alternating scopes
// fetch every time. The lock is held across the inner fetch, so concurrent callers wait for a
// single fetch. A fetch that throws leaves the old token in place.
class CachedCredential : public TokenCredential {
 public:
  explicit CachedCredential(std::unique_ptr<TokenCredential> inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  AccessToken get_token(const std::string& scope) override {
    std::lock_guard lock(mutex_);
    // Example: a token that expires 3600 s after it was fetched is reused until 3300 s after the
    // fetch, then replaced on the next call.
    if (scope_ != scope || token_.token.empty() || Clock::now() + std::chrono::minutes(5) >= token_.expires_on) {
      token_ = inner_->get_token(scope);
      scope_ = scope;
    }
    return token_;
  }

 private:
  std::unique_ptr<TokenCredential> inner_;
  std::mutex mutex_;
  std::string scope_;
  AccessToken token_;
};

}  // namespace

std::unique_ptr<TokenCredential> make_service_principal_credential(ServicePrincipal principal,
                                                                   std::string authority_host,
                                                                   http::Transport& transport) {
  return std::make_unique<ServicePrincipalCredential>(std::move(principal), std::move(authority_host), transport);
}

std::unique_ptr<TokenCredential> make_managed_identity_credential(http::Transport& transport,
                                                                  const std::string& client_id, bool in_chain) {
  return std::make_unique<ManagedIdentityCredential>(transport, client_id, in_chain);
}

// A bad tenant id or an unreadable certificate throws here, while the chain is built, rather than
// at the first token request.
std::unique_ptr<TokenCredential> make_default_credential(http::Transport& transport) {
  std::string authority = env_value("AZURE_AUTHORITY_HOST");
  if (authority.empty()) authority = DEFAULT_AUTHORITY_HOST;
  const std::string tenant = env_value("AZURE_TENANT_ID");
  const std::string client = env_value("AZURE_CLIENT_ID");
  const std::string secret = env_value("AZURE_CLIENT_SECRET");
  const std::string certificate = env_value("AZURE_CLIENT_CERTIFICATE_PATH");
  const std::string federated = env_value("AZURE_FEDERATED_TOKEN_FILE");

  std::vector<std::unique_ptr<TokenCredential>> chain;
  std::vector<std::string> skipped;
  // Environment: a secret, else a certificate, with tenant and client id.
  if (!tenant.empty() && !client.empty() && (!secret.empty() || !certificate.empty())) {
    // The fields follow ServicePrincipal's order: tenant, client, secret, certificate, federated
    // file. The certificate is passed only when there is no secret, so the secret wins when both
    // are set.
    ServicePrincipal p{tenant, client, secret, secret.empty() ? certificate : "", ""};
    chain.push_back(make_service_principal_credential(p, authority, transport));
  } else {
    skipped.push_back("EnvironmentCredential authentication unavailable, environment variables are not fully configured");
  }
  // Workload identity is a separate entry holding only the federated file, tried after the
  // environment entry.
  if (!tenant.empty() && !client.empty() && !federated.empty()) {
    ServicePrincipal p{tenant, client, "", "", federated};
    chain.push_back(make_service_principal_credential(p, authority, transport));
  } else {
    skipped.push_back("WorkloadIdentityCredential authentication unavailable, environment variables are not fully configured");
  }
  // The managed identity always comes last and is marked in_chain; AZURE_CLIENT_ID, when set,
  // picks the identity.
  chain.push_back(make_managed_identity_credential(transport, client, true));
  return std::make_unique<ChainedCredential>(std::move(chain), std::move(skipped));
}

std::unique_ptr<TokenCredential> with_token_cache(std::unique_ptr<TokenCredential> inner) {
  return std::make_unique<CachedCredential>(std::move(inner));
}

}  // namespace vela::storage::azure_blob
