#include "storage/gcs/credentials.hpp"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "storage/url_rules.hpp"
#include "storage/upload_targets.hpp"
#include "utils/jwt.hpp"
#include "utils/text_file.hpp"

namespace vela::storage::gcs {

namespace fs = std::filesystem;
namespace http = utils::http;
using Clock = std::chrono::system_clock;

namespace {

// Reads the PKCS#8 RSA key of a PEM text ("-----BEGIN PRIVATE KEY-----").
utils::RsaSigningKey load_private_key(const std::string& pem, const fs::path& key_file) {
  const auto der = utils::pem_block(pem, "PRIVATE KEY");
  if (!der)
    throw StorageError("The \"private_key\" of " + key_file.string() + " is not a PEM private key");
  try {
    return utils::RsaSigningKey(*der, utils::RsaSigningKey::Encoding::pkcs8);
  } catch (const utils::KeyError&) {
    throw StorageError("The \"private_key\" of " + key_file.string() + " is not a valid RSA key");
  }
}

struct Token {
  std::string value;
  Clock::time_point expires;
};

// Token from an OAuth 2.0 answer, or a StorageError with the service's own explanation.
Token token_from(const http::Response& response, const std::string& who) {
  auto answer = nlohmann::json::parse(response.body, nullptr, false);
  if (response.status == 200 && answer.is_object() && answer.contains("access_token") &&
      answer["access_token"].is_string()) {
    long long seconds = 3600;
    if (answer.contains("expires_in") && answer["expires_in"].is_number_integer())
      seconds = answer["expires_in"].get<long long>();
    return {answer["access_token"].get<std::string>(), Clock::now() + std::chrono::seconds(seconds)};
  }
  std::string detail = "HTTP " + std::to_string(response.status);
  if (answer.is_object()) {
    for (const char* key : {"error_description", "error"}) {
      if (answer.contains(key) && answer[key].is_string()) {
        detail += ": " + answer[key].get<std::string>();
        break;
      }
    }
  }
  throw StorageError(who + ": " + detail);
}

// A token kept until five minutes before it expires.
class TokenCredentials : public Credentials {
 public:
  std::optional<std::string> authorization() override {
    std::lock_guard lock(mutex_);
    if (token_.value.empty() || Clock::now() + std::chrono::minutes(5) >= token_.expires) token_ = fetch();
    return "Bearer " + token_.value;
  }

 protected:
  virtual Token fetch() = 0;

 private:
  std::mutex mutex_;
  Token token_;
};

class ServiceAccountCredentials : public TokenCredentials {
 public:
  ServiceAccountCredentials(const fs::path& key_file, http::Transport& transport) : transport_(transport) {
    std::string text;
    try {
      text = utils::read_text_file(key_file, "credential file");
    } catch (const utils::TextFileError& e) {
      throw StorageError(e.what());
    }
    const auto info = nlohmann::json::parse(text, nullptr, false);
    if (!info.is_object())
      throw StorageError("The credential file " + key_file.string() + " is not a JSON object");
    if (info.contains("type") && info["type"] != "service_account")
      throw StorageError("The credential file " + key_file.string() +
                         " is not a service account key (type \"" +
                         (info["type"].is_string() ? info["type"].get<std::string>() : "?") + "\")");
    std::string missing;
    for (const char* field : {"client_email", "token_uri", "private_key"})
      if (!info.contains(field) || !info[field].is_string() || info[field].get<std::string>().empty())
        missing += std::string(missing.empty() ? "" : ", ") + field;
    if (!missing.empty())
      throw StorageError("Service account info in " + key_file.string() +
                         " was not in the expected format, missing fields " + missing);
    client_email_ = info["client_email"];
    token_uri_ = info["token_uri"];
    if (info.contains("private_key_id") && info["private_key_id"].is_string()) key_id_ = info["private_key_id"];
    key_.emplace(load_private_key(info["private_key"].get<std::string>(), key_file));
  }

 protected:
  Token fetch() override {
    require_secure_url(token_uri_, "a signed service account assertion");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    if (!key_id_.empty()) header["kid"] = key_id_;
    const nlohmann::json claims = {{"iss", client_email_}, {"scope", STORAGE_SCOPES},
                                   {"aud", token_uri_},    {"iat", now}, {"exp", now + 3600}};
    const std::string assertion = key_->sign_jwt(header, claims);

    http::Request request;
    request.method = "POST";
    request.url = token_uri_;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.total_timeout = std::chrono::seconds(60);
    request.body = "grant_type=" + percent_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                   "&assertion=" + assertion;
    try {
      return token_from(transport_.perform(request), "Service account token request failed");
    } catch (const http::TransportError& e) {
      throw StorageError(std::string("Service account token request failed: ") + e.what());
    }
  }

 private:
  http::Transport& transport_;
  std::string client_email_;
  std::string token_uri_;
  std::string key_id_;
  std::optional<utils::RsaSigningKey> key_;
};

class MetadataServerCredentials : public TokenCredentials {
 protected:
  Token fetch() override {
    std::string host = env_value("GCE_METADATA_HOST");
    if (host.empty()) host = DEFAULT_METADATA_HOST;
    http::Request request;
    request.url = "http://" + host + "/computeMetadata/v1/instance/service-accounts/default/token";
    request.headers = {{"Metadata-Flavor", "Google"}};
    // Off Google Cloud nothing answers there: give up quickly.
    request.connect_timeout = std::chrono::seconds(3);
    request.total_timeout = std::chrono::seconds(30);
    http::Response response;
    try {
      response = transport_.perform(request);
    } catch (const http::TransportError& e) {
      throw StorageError(
          "Could not determine credentials: no credential file was given, GOOGLE_APPLICATION_CREDENTIALS "
          "is not set and the metadata server " + host + " cannot be reached (" + e.what() + ")");
    }
    return token_from(response, "Metadata server token request failed");
  }

 public:
  explicit MetadataServerCredentials(http::Transport& transport) : transport_(transport) {}

 private:
  http::Transport& transport_;
};

class AnonymousCredentials : public Credentials {
 public:
  std::optional<std::string> authorization() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<Credentials> service_account_credentials(const fs::path& key_file, http::Transport& transport) {
  return std::make_unique<ServiceAccountCredentials>(key_file, transport);
}

std::unique_ptr<Credentials> metadata_server_credentials(http::Transport& transport) {
  return std::make_unique<MetadataServerCredentials>(transport);
}

std::unique_ptr<Credentials> default_credentials(http::Transport& transport) {
  const std::string key_file = env_value("GOOGLE_APPLICATION_CREDENTIALS");
  if (!key_file.empty()) return service_account_credentials(key_file, transport);
  return metadata_server_credentials(transport);
}

std::unique_ptr<Credentials> make_credentials(const std::optional<fs::path>& key_file, http::Transport& transport) {
  if (key_file && !key_file->empty()) return service_account_credentials(*key_file, transport);
  if (!env_value("STORAGE_EMULATOR_HOST").empty()) return std::make_unique<AnonymousCredentials>();
  return default_credentials(transport);
}

}  // namespace vela::storage::gcs
