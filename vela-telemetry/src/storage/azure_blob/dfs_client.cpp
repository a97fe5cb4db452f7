/*
 * Writes one remote Data Lake file: create makes it, append sends bytes at given offsets, and
 * flush commits the total length. Every request goes through send, which retries transient
 * statuses and transport errors after the configured delays and otherwise throws StorageError with
 * the service's code and first message line. send_once runs once per attempt: it gets a token from
 * the credential, adds the version and bearer headers and, when verbose, logs headers with secrets
 * redacted. account_endpoint picks the base URL, which the constructor joins with the file system
 * and path.
 */
#include "storage/azure_blob/dfs_client.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "storage/url_rules.hpp"
#include "utils/text.hpp"

namespace vela::storage::azure_blob {

namespace http = utils::http;

namespace {

constexpr std::chrono::seconds kReadTimeout{300};

const utils::Logger& log() {
  static const utils::Logger logger("storage.azure_blob");
  return logger;
}

// Timeouts (408), throttling (429) and any 5xx are retried; other statuses, such as 403 or 404,
// fail at once.
bool is_transient(long status) { return status == 408 || status == 429 || status >= 500; }

const utils::Logger& http_log() {
  static const utils::Logger log("storage.azure_blob.http");
  return log;
}

// Names are compared in lower case because header names are case-insensitive.
bool is_secret_header(const std::string& name) {
  const std::string lower = utils::to_lower(name);
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
         lower == "set-cookie" || lower == "x-ms-encryption-key";
}

std::string headers_text(const http::Headers& headers) {
  std::string text;
  for (const auto& [name, value] : headers) {
    if (!text.empty()) text += ", ";
    text += fmt::format("'{}': '{}'", name, is_secret_header(name) ? "REDACTED" : value);
  }
  return "{" + text + "}";
}

// The service's own error code and message from the answer header and JSON body.
std::string service_error(const http::Response& response) {
  // The x-ms-error-code header wins over the code in the body, and the message comes only from the
  // JSON body. Example: a 404 with code PathNotFound and message "The specified path does not
  // exist." gives "HTTP 404 PathNotFound: The specified path does not exist."
  std::string code = response.header("x-ms-error-code").value_or("");
  std::string message;
  auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    const auto& error = body["error"];
    if (code.empty() && error.contains("code") && error["code"].is_string()) code = error["code"];
    if (error.contains("message") && error["message"].is_string()) message = error["message"];
  }
  // Multi-line service messages carry a request id and time: the first line says what happened.
  if (auto nl = message.find('\n'); nl != std::string::npos) message.resize(nl);
  std::string text = fmt::format("HTTP {}", response.status);
  if (!code.empty()) text += " " + code;
  if (!message.empty()) text += ": " + message;
  return text;
}

// The account name becomes the first label of the host name, so only 3 to 24 lower-case letters
// and digits pass.
bool valid_account(const std::string& account) {
  if (account.size() < 3 || account.size() > 24) return false;
  for (char c : account)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

std::string account_endpoint(const std::string& account, const std::string& url_suffix) {
  std::string override_url = env_value(DFS_ENDPOINT_VARIABLE);
  if (!override_url.empty()) {
    while (override_url.back() == '/') override_url.pop_back();
    return override_url;
  }
  if (!valid_account(account))
    throw StorageError("Invalid storage account name \"" + account +
                       "\": 3 to 24 lower-case letters and digits are expected");
  return "https://" + account + "." + url_suffix;
}

DataLakeFileClient::DataLakeFileClient(http::Transport& transport, TokenCredential& credential,
                                       const DfsClientSettings& settings,
                                       const std::string& file_system, const std::string& path)
    : transport_(transport),
      credential_(credential),
      verbose_(settings.verbose),
      retry_delays_(settings.retry_delays) {
  if (file_system.empty()) throw StorageError("The container (file system) name is empty");
  // Leading slashes are dropped, so path "/logs/a.txt" in container "c" gets the display name
  // "c/logs/a.txt".
  std::string relative = path;
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  url_ = settings.account_url + "/" + percent_encode(file_system) + "/" + percent_encode(relative, true);
  display_name_ = file_system + "/" + relative;
}

http::Response DataLakeFileClient::send_once(http::Request request) {
  // A token is fetched on every attempt, so with a caching credential a retry after a long pause
  // can pick up a renewed token.
  require_secure_url(request.url, "a bearer token");
  const AccessToken token = credential_.get_token(STORAGE_SCOPE);
  request.headers.emplace_back("x-ms-version", DFS_API_VERSION);
  request.headers.emplace_back("Authorization", "Bearer " + token.token);
  // A service that stops answering fails the upload instead of hanging it.
  request.read_timeout = kReadTimeout;
  if (verbose_)
    http_log().debug(fmt::format("Request: {} {} headers: {}", request.method, request.url,
                                 headers_text(request.headers)));
  http::Response response = transport_.perform(request);
  if (verbose_)
    http_log().debug(fmt::format("Response: {} {} headers: {}", response.status, response.reason,
                                 headers_text(response.headers)));
  return response;
}

// attempt counts from 0, so there are retry_delays_.size() + 1 tries, and retry n sleeps
// retry_delays_[n]. Delays {1 s, 2 s} allow three tries, with pauses of 1 s and then 2 s. A
// non-transient status other than the expected one fails at once, even another 2xx. Any exception
// that is not a TransportError also passes straight through, such as a credential failure.
http::Response DataLakeFileClient::send(const http::Request& request, const char* what, long expected) {
  // Transient failures are tried again after a pause. Nothing is committed before the flush,
  // so a repeated append can at worst be refused for its position, never store data twice.
  for (std::size_t attempt = 0;; ++attempt) {
    std::string failure;
    try {
      http::Response response = send_once(request);
      if (response.status == expected) return response;
      failure = service_error(response);
      if (!is_transient(response.status) || attempt == retry_delays_.size())
        throw StorageError(fmt::format("Upload to {} failed ({}): {}", display_name_, what, failure));
    } catch (const http::TransportError& e) {
      failure = e.what();
      if (attempt == retry_delays_.size())
        throw StorageError(fmt::format("Upload to {} failed ({}): {}", display_name_, what, failure));
    }
    log().debug(fmt::format("Retrying {} of {} after: {}", what, display_name_, failure));
    std::this_thread::sleep_for(retry_delays_[attempt]);
  }
}

// Each operation accepts exactly one success status: create 201, append 202, flush 200.
void DataLakeFileClient::create() {
  http::Request request;
  request.method = "PUT";
  request.url = url_ + "?resource=file";
  send(std::move(request), "create file", 201);
}

void DataLakeFileClient::append(std::string_view data, std::uint64_t position) {
  http::Request request;
  request.method = "PATCH";
  // position is the byte offset where this data starts, that is, the total length of the earlier
  // appends.
  request.url = fmt::format("{}?action=append&position={}", url_, position);
  request.headers = {{"Content-Type", "application/octet-stream"}};
  request.body.assign(data);
  send(std::move(request), "append data", 202);
}

void DataLakeFileClient::flush(std::uint64_t length) {
  http::Request request;
  request.method = "PATCH";
  // length must be the total number of bytes appended, and close=true is sent with it.
  request.url = fmt::format("{}?action=flush&position={}&close=true", url_, length);
  send(std::move(request), "flush data", 200);
}

}  // namespace vela::storage::azure_blob
