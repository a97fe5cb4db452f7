/*
 * Runs in-process HTTP doubles of the storage file endpoint and the token service for tests.
 * DfsDouble handles a create, append and flush sequence for each file. Appended bytes stay pending
 * until a flush at the matching position commits them, and every request line is recorded.
 * TokenDouble answers the client-credentials token endpoint, which checks a secret, a federated
 * token or a signed certificate assertion, and the instance metadata token endpoint. DfsDouble
 * handles each request under the mutex that its accessors also take. TokenDouble locks only to
 * store the last error description.
 */
#include "azure_doubles.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>

#include "testkit/jwt.hpp"
#include "testkit/temp_dir.hpp"

namespace azure_test {

namespace {

// Builds an error the way the service reports it: the code goes in x-ms-error-code and again in a
// JSON error object along with the message.
void json_error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  res.status = status;
  res.set_header("x-ms-error-code", code);
  res.set_content(nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump(), "application/json");
}

// Breaks the connection after the headers, as a server that goes away mid-request does.
void drop_connection(httplib::Response& res) {
  // The provider announces 1024 bytes and then returns false at once, so the status and headers go
  // out but no body follows.
  res.status = 202;
  res.set_content_provider(
      1024, "application/octet-stream",
      [](size_t, size_t, httplib::DataSink&) { return false; });
}

// Decodes an application/x-www-form-urlencoded body into name-value pairs.
httplib::Params form_fields(const std::string& body) {
  httplib::Params params;
  httplib::detail::parse_query_text(body, params);
  return params;
}

// An absent field reads as empty, so the checks below treat missing and empty fields alike.
std::string field(const httplib::Params& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

// One handler serves PUT and PATCH for any path. The server starts only after both routes are
// registered.
DfsDouble::DfsDouble(std::string accepted_token) : token_(std::move(accepted_token)) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  http_.server().Put(R"(/.*)", handler);
  http_.server().Patch(R"(/.*)", handler);
  http_.start();
}

void DfsDouble::add_file_system(const std::string& name) {
  std::lock_guard lock(mutex_);
  file_systems_.insert(name);
}

// Only flushed data is visible; pending appends are left out. Returns nullopt when the file was
// never created.
std::optional<std::string> DfsDouble::committed(const std::string& file_system, const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(file_system + "/" + path);
  if (it == files_.end()) return std::nullopt;
  return it->second.committed;
}

// Returns a copy, so callers can read it while requests keep arriving.
std::vector<std::string> DfsDouble::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Every request is recorded, rejected ones included, as its method, its path and its query
// parameters rebuilt with ? and &.
void DfsDouble::handle(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  std::string query;
  for (const auto& [k, v] : req.params) query += (query.empty() ? "?" : "&") + k + "=" + v;
  requests_.push_back(req.method + " " + req.path + query);

  // Authentication is checked before the version header and the path, so a bad token gives 401
  // even for an unknown file system.
  if (req.get_header_value("Authorization") != "Bearer " + token_)
    return json_error(res, 401, "InvalidAuthenticationInfo", "Server failed to authenticate the request.");
  if (req.get_header_value("x-ms-version").empty())
    return json_error(res, 400, "MissingRequiredHeader", "An HTTP header that's mandatory for this request is not specified.");

  // "/<account>/<file system>/<path>"
  const std::string prefix = "/" + kAccount + "/";
  if (req.path.rfind(prefix, 0) != 0) return json_error(res, 400, "InvalidUri", "Unknown account.");
  // For example, rest fs1/dir/a.gz splits at its first slash into file system fs1 and path
  // dir/a.gz, stored under the key fs1/dir/a.gz. With no slash the path is empty and is rejected
  // below.
  const std::string rest = req.path.substr(prefix.size());
  const auto slash = rest.find('/');
  const std::string fs_name = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (!file_systems_.count(fs_name))
    return json_error(res, 404, "FilesystemNotFound", "The specified filesystem does not exist.");
  if (path.empty()) return json_error(res, 400, "InvalidUri", "No path.");
  const std::string key = fs_name + "/" + path;

  // Creating a file replaces any earlier file at the same key and discards its data.
  if (req.method == "PUT" && req.get_param_value("resource") == "file") {
    files_[key] = File{};
    res.status = 201;
    return;
  }
  auto it = files_.find(key);
  if (it == files_.end()) return json_error(res, 404, "PathNotFound", "The specified path does not exist.");
  File& file = it->second;
  const std::string action = req.get_param_value("action");
  const std::string position_text = req.get_param_value("position");
  // Every other operation needs a position: the byte offset the client believes the file has
  // reached.
  if (position_text.empty()) return json_error(res, 400, "MissingRequiredQueryParameter", "position");
  const auto position = std::stoull(position_text);
  // The length counts pending bytes too, so appends chain. After 10 bytes are appended at position
  // 0, the next append must use 10, and so must the flush.
  const auto length = file.committed.size() + file.pending.size();
  if (req.method == "PATCH" && action == "append") {
    // appends_ counts every append request. Once it reaches drop_from_, up to drop_times_ appends
    // are cut off without storing their body. With drop_from_ 2 and drop_times_ 1, only the second
    // append is dropped. A retry at the same position then succeeds, because the length did not
    // change.
    if (++appends_ >= drop_from_ && drop_times_ > 0) {
      --drop_times_;
      return drop_connection(res);
    }
    if (position != length)
      return json_error(res, 400, "InvalidAppendPosition", "The append position is not equal to the length of the file.");
    file.pending += req.body;
    res.status = 202;
    return;
  }
  if (req.method == "PATCH" && action == "flush") {
    if (position != length)
      return json_error(res, 400, "InvalidFlushPosition", "The uploaded data is not contiguous or the position query parameter value is not equal to the length of the file after appending the uploaded data.");
    file.committed += file.pending;
    file.pending.clear();
    // close is recorded as sent on each flush, so a later flush without it clears the flag.
    file.closed = req.get_param_value("close") == "true";
    res.status = 200;
    return;
  }
  json_error(res, 400, "UnsupportedRestVersion", "Unsupported operation.");
}

// The token route captures the tenant segment as matches[1]. The metadata route is a fixed path.
TokenDouble::TokenDouble() {
  http_.server().Post(R"(/([^/]+)/oauth2/v2\.0/token)",
                      [this](const httplib::Request& req, httplib::Response& res) { authority(req, res); });
  http_.server().Get("/metadata/identity/oauth2/token",
                     [this](const httplib::Request& req, httplib::Response& res) { imds(req, res); });
  http_.start();
}

std::string TokenDouble::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

// The description is stored under the lock, which is released before the response is filled in.
void TokenDouble::fail(httplib::Response& res, int status, const std::string& error, const std::string& description) {
  {
    std::lock_guard lock(mutex_);
    last_error_ = description;
  }
  res.status = status;
  res.set_content(nlohmann::json{{"error", error}, {"error_description", description}}.dump(), "application/json");
}

void TokenDouble::authority(const httplib::Request& req, httplib::Response& res) {
  ++authority_requests_;
  // Checks run in order: tenant, grant type, scope, client id, then the credential. The first
  // failure decides the error returned.
  if (req.matches[1] != tenant) return fail(res, 400, "invalid_request", "AADSTS90002: Tenant not found.");
  const auto form = form_fields(req.body);
  if (field(form, "grant_type") != "client_credentials")
    return fail(res, 400, "unsupported_grant_type", "AADSTS70003: unsupported grant type.");
  if (field(form, "scope") != "https://storage.azure.com/.default")
    return fail(res, 400, "invalid_scope", "AADSTS70011: The provided value for scope is not valid.");
  if (field(form, "client_id") != client_id)
    return fail(res, 400, "unauthorized_client", "AADSTS700016: Application not found in the directory.");

  const std::string assertion = field(form, "client_assertion");
  // A non-empty client_secret takes precedence; an assertion sent alongside it is ignored.
  if (!field(form, "client_secret").empty()) {
    if (field(form, "client_secret") != client_secret)
      return fail(res, 401, "invalid_client", "AADSTS7000215: Invalid client secret provided.");
  } else if (!assertion.empty()) {
    if (field(form, "client_assertion_type") != "urn:ietf:params:oauth:client-assertion-type:jwt-bearer")
      return fail(res, 400, "invalid_request", "AADSTS50027: client_assertion_type is wrong.");
    // When federated_token is set, the assertion must equal it byte for byte. Otherwise it is
    // checked as an RS256 token signed with the certificate's key.
    if (!federated_token.empty()) {
      if (assertion != federated_token)
        return fail(res, 400, "invalid_client", "AADSTS700211: No matching federated identity record found.");
    } else {
      // The public key is written to a temporary file because verify_rs256_jwt takes a key file
      // path.
      testkit::TempDir keys("aad-key");
      const auto pub = keys.write("cert.pub.pem", certificate_public_pem);
      const auto jwt = testkit::verify_rs256_jwt(assertion, pub);
      if (!jwt) return fail(res, 401, "invalid_client", "AADSTS700027: Client assertion contains an invalid signature.");
      const auto header = nlohmann::json::parse(jwt->header);
      const auto claims = nlohmann::json::parse(jwt->claims);
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
      // The expected audience is the URL the client posted to, rebuilt over http from the Host
      // header and the request path.
      const std::string audience = "http://" + req.get_header_value("Host") + req.path;
      if (header.value("alg", "") != "RS256" || header.value("x5t", "") != certificate_x5t)
        return fail(res, 401, "invalid_client", "AADSTS700027: Client assertion failed signature validation (x5t).");
      // exp must lie in the future, and nbf may be at most 60 s ahead: with now at 1000, an nbf of
      // 1060 passes and 1061 fails. A missing exp reads as 0 and fails; a missing nbf reads as
      // now+1 and passes.
      if (claims.value("iss", "") != client_id || claims.value("sub", "") != client_id ||
          claims.value("aud", "") != audience || claims.value("exp", 0LL) <= now ||
          claims.value("nbf", now + 1) > now + 60)
        return fail(res, 401, "invalid_client", "AADSTS700023: Client assertion audience or lifetime is invalid.");
    }
  } else {
    return fail(res, 401, "invalid_client", "AADSTS7000218: The request body must contain client_assertion or client_secret.");
  }
  // On success the access token is authority_token, whichever credential was used.
  res.set_content(nlohmann::json{{"token_type", "Bearer"}, {"expires_in", 3599}, {"access_token", authority_token}}.dump(),
                  "application/json");
}

void TokenDouble::imds(const httplib::Request& req, httplib::Response& res) {
  // Only the Metadata header, api-version and resource are checked. An empty imds_token makes the
  // request fail even when all three are right.
  ++imds_requests_;
  if (req.get_header_value("Metadata") != "true")
    return fail(res, 400, "invalid_request", "Required metadata header not specified");
  if (req.get_param_value("api-version") != "2018-02-01" || req.get_param_value("resource") != "https://storage.azure.com")
    return fail(res, 400, "invalid_request", "Bad api-version or resource");
  if (imds_token.empty()) return fail(res, 400, "invalid_request", "Identity not found");
  // expires_on is an absolute time one hour ahead, in epoch seconds. Both it and expires_in are
  // sent as JSON strings, unlike the numeric expires_in of the authority response.
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                           (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch()).count();
  res.set_content(nlohmann::json{{"access_token", imds_token}, {"expires_on", std::to_string(expires)},
                                 {"expires_in", "3599"}, {"resource", "https://storage.azure.com"}, {"token_type", "Bearer"}}.dump(),
                  "application/json");
}

// Unsets every listed variable that could supply credentials or endpoints, plus the proxy
// variables, so clients in a test see only what the test sets itself.
void clear_azure_environment(testkit::ScopedEnv& env) {
  for (const char* name : {"AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET", "AZURE_CLIENT_CERTIFICATE_PATH",
                           "AZURE_FEDERATED_TOKEN_FILE", "AZURE_AUTHORITY_HOST", "AZURE_POD_IDENTITY_AUTHORITY_HOST",
                           "IDENTITY_ENDPOINT", "IDENTITY_HEADER", "AZURE_STORAGE_DFS_ENDPOINT"})
    env.unset(name);
  testkit::clear_proxy_environment(env);
}

}  // namespace azure_test
