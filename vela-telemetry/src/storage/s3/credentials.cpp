/*
 * Implements the default AWS credential chain and a cache in front of it. resolve_credentials
 * tries each source in a fixed order. Each from_* helper returns nullopt when its source is not
 * configured and mostly throws CredentialsError when it is configured but unusable; the instance
 * metadata helper also returns nullopt when the service is unreachable or refuses. The web
 * identity request uses the caller's transport, while the link-local container and metadata
 * endpoints share direct_transport. CredentialCache wraps the chain with a mutex and re-resolves
 * once temporary credentials come within kRefreshMargin of their expiration.
 */
#include "storage/s3/credentials.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "storage/s3/document.hpp"
#include "storage/s3/uri.hpp"
#include "utils/logging.hpp"
#include "utils/text_file.hpp"

namespace vela::storage::s3 {

namespace http = utils::http;
using Clock = std::chrono::system_clock;

namespace {

const utils::Logger kLog("storage.s3.credentials");

// Default instance metadata endpoints for the IPv4 and IPv6 modes, used unless
// AWS_EC2_METADATA_SERVICE_ENDPOINT is set.
constexpr const char* kDefaultMetadataEndpoint = "http://169.254.169.254";
constexpr const char* kDefaultMetadataEndpointV6 = "http://[fd00:ec2::254]";
// The fixed host that AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is appended to.
constexpr const char* kContainerHost = "http://169.254.170.2";
// Sent as the X-aws-ec2-metadata-token-ttl-seconds header value when asking for a metadata session
// token; kept as text because it only goes into that header.
constexpr const char* kMetadataTokenTtl = "21600";
// Temporary credentials are renewed this long before they expire.
constexpr auto kRefreshMargin = std::chrono::minutes(5);

// Same rule as in config.cpp: a variable set to "" counts as unset.
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Rethrows text file errors as CredentialsError so the chain reports a single error type. Trailing
// CR and LF are removed, so a token file ending in a newline does not carry it into the request
// body or an Authorization header.
std::string read_file(const std::string& path, std::string_view what) {
  std::string content;
  try {
    content = utils::read_text_file(path, what);
  } catch (const utils::TextFileError& e) {
    throw CredentialsError(e.what());
  }
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  return content;
}

// A transport for link-local endpoints: never through a proxy.
http::Transport& direct_transport() {
  // Built once, on the first call, and shared by every container and metadata request;
  // initialising a function-local static is thread-safe in C++11 and later.
  static http::Transport transport([] {
    http::TransportSettings settings;
    settings.proxy = http::ProxyConfig{"", "*"};
    return settings;
  }());
  return transport;
}

// Credentials documents of the container and instance metadata endpoints (same JSON layout).
Credentials from_credentials_json(const std::string& body, const std::string& source) {
  // With exceptions disabled, bad JSON parses to a discarded value that fails is_object, so
  // malformed bodies become a CredentialsError rather than a JSON exception.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) throw CredentialsError("The " + source + " endpoint sent an unreadable answer");
  // A missing key and a non-string value both read as "".
  auto text = [&](const char* key) -> std::string {
    auto found = doc.find(key);
    return found != doc.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  // A missing Code is accepted; any value other than "Success" is refused.
  if (auto code = text("Code"); !code.empty() && code != "Success")
    throw CredentialsError("The " + source + " endpoint refused credentials: " + code);
  Credentials credentials{text("AccessKeyId"), text("SecretAccessKey"), text("Token"), source, {}};
  if (credentials.access_key_id.empty() || credentials.secret_access_key.empty())
    throw CredentialsError("The " + source + " endpoint sent no access key");
  // A missing or unparseable Expiration leaves expiration empty, and CredentialCache then never
  // refreshes these credentials.
  credentials.expiration = parse_iso8601(text("Expiration"));
  return credentials;
}

std::optional<Credentials> from_environment(const EnvLookup& env) {
  auto key = non_empty(env, "AWS_ACCESS_KEY_ID");
  auto secret = non_empty(env, "AWS_SECRET_ACCESS_KEY");
  // With neither variable set the source is absent; with exactly one set it is a configuration
  // error rather than a fall-through to later sources.
  if (!key && !secret) return std::nullopt;
  if (!key) throw CredentialsError("Partial credentials found in env, missing: AWS_ACCESS_KEY_ID");
  if (!secret)
    throw CredentialsError("Partial credentials found in env, missing: AWS_SECRET_ACCESS_KEY");
  auto token = non_empty(env, "AWS_SESSION_TOKEN");
  // AWS_SESSION_TOKEN takes precedence; AWS_SECURITY_TOKEN is read only when the first is unset or
  // empty.
  if (!token) token = non_empty(env, "AWS_SECURITY_TOKEN");
  kLog.debug("Found credentials in environment variables.");
  return Credentials{*key, *secret, token.value_or(""), "env", {}};
}

std::optional<Credentials> from_shared_files(const SharedFiles& files) {
  auto key = files.get("aws_access_key_id");
  auto secret = files.get("aws_secret_access_key");
  if (!key && !secret) return std::nullopt;
  // get searches the credentials file and then the config file for each key separately, so the key
  // and the secret may come from different files. The message names whichever one is missing.
  if (!key || !secret)
    throw CredentialsError(fmt::format("Partial credentials found in profile {}, missing: {}",
                                       files.profile_name,
                                       key ? "aws_secret_access_key" : "aws_access_key_id"));
  kLog.debug(fmt::format("Found credentials in shared files for profile {}.", files.profile_name));
  return Credentials{*key, *secret, files.get("aws_session_token").value_or(""),
                     "shared-credentials-file", {}};
}

std::optional<Credentials> from_web_identity(const EnvLookup& env, const SharedFiles& files,
                                             http::Transport& transport,
                                             const CredentialChainOptions& options) {
  auto token_file = non_empty(env, "AWS_WEB_IDENTITY_TOKEN_FILE");
  auto role_arn = non_empty(env, "AWS_ROLE_ARN");
  auto session_name = non_empty(env, "AWS_ROLE_SESSION_NAME");
  // The profile is consulted only when neither AWS_WEB_IDENTITY_TOKEN_FILE nor AWS_ROLE_ARN is
  // set, and then its role_session_name replaces any AWS_ROLE_SESSION_NAME. A profile with
  // role_arn but no token file yields nullopt here and is refused later by
  // reject_unsupported_profile.
  if (!token_file && !role_arn) {
    token_file = files.get("web_identity_token_file");
    role_arn = files.get("role_arn");
    session_name = files.get("role_session_name");
    if (!token_file) return std::nullopt;
  }
  // Setting only one of the two variables is an error, not a fall-back to the profile.
  if (!token_file || !role_arn)
    throw CredentialsError(
        "Web identity credentials need both AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN");

  const std::string token = read_file(*token_file, "web identity token file");
  // Without a configured name, the session name is "vela-telemetry-" followed by the current
  // time_t seconds, for example "vela-telemetry-1700000000".
  const std::string name = session_name.value_or(
      fmt::format("vela-telemetry-{}", Clock::to_time_t(Clock::now())));
  std::string endpoint =
      resolve_custom_endpoint(env, "AWS_ENDPOINT_URL_STS")
          .value_or(fmt::format("https://sts.{}.{}", options.region, service_domain(options.region)));

  http::Request request;
  request.method = "POST";
  // resolve_custom_endpoint strips trailing slashes, so appending "/" always gives exactly one.
  request.url = endpoint + "/";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  request.body = canonical_query({{"Action", "AssumeRoleWithWebIdentity"},
                                  {"Version", "2011-06-15"},
                                  {"RoleArn", *role_arn},
                                  {"RoleSessionName", name},
                                  {"WebIdentityToken", token}});
  kLog.debug(fmt::format("Assuming role {} with a web identity token.", *role_arn));
  http::Response response;
  try {
    // Goes through the caller's transport with its settings, unlike the container and metadata
    // requests, which use direct_transport.
    response = transport.perform(request);
  } catch (const http::TransportError& e) {
    throw CredentialsError(std::string("Cannot reach the security token service: ") + e.what());
  }
  pugi::xml_document doc;
  load_answer(doc, response.body);  // an unreadable answer leaves the document empty
  if (response.status != 200) {
    // Code and Message are matched anywhere in the document through XPath "//"; when they are
    // absent, those parts of the message stay empty.
    const std::string code = doc.select_node("//Code") ? doc.select_node("//Code").node().text().get() : "";
    const std::string message =
        doc.select_node("//Message") ? doc.select_node("//Message").node().text().get() : "";
    throw CredentialsError(fmt::format("AssumeRoleWithWebIdentity failed ({} {}): {}",
                                       response.status, code, message));
  }
  // If the result element is missing, node is null and every child text reads as "", which the
  // check below turns into an error.
  const auto node = doc.select_node("//AssumeRoleWithWebIdentityResult/Credentials").node();
  Credentials credentials{node.child("AccessKeyId").text().get(),
                          node.child("SecretAccessKey").text().get(),
                          node.child("SessionToken").text().get(), "assume-role-with-web-identity",
                          parse_iso8601(node.child("Expiration").text().get())};
  if (credentials.access_key_id.empty() || credentials.secret_access_key.empty())
    throw CredentialsError("The security token service sent no credentials");
  return credentials;
}

// Hosts that container credentials may come from over plain HTTP: loopback and the container
// agents' fixed link-local addresses. Anything else must be https.
bool allowed_container_url(const std::string& url) {
  // Any https URL passes. Plain http passes only for the hosts below, and every other scheme is
  // refused.
  if (url.rfind("https://", 0) == 0) return true;
  if (url.rfind("http://", 0) != 0) return false;
  std::string rest = url.substr(7);
  std::string host;
  if (!rest.empty() && rest[0] == '[') {
    // "[::1]:8080/x" gives host "::1". A "[" without a closing "]" gives an empty host, which
    // matches nothing below.
    host = rest.substr(1, rest.find(']') == std::string::npos ? 0 : rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find_first_of(":/?#"));
  }
  if (host.find('@') != std::string::npos) return false;
  if (host == "localhost" || host == "::1" || host == "169.254.170.2" ||
      host == "169.254.170.23" || host == "fd00:ec2::23")
    return true;
  unsigned a, b, c, d;
  char tail;
  return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 &&
         b < 256 && c < 256 && d < 256;
}

std::optional<Credentials> from_container(const EnvLookup& env,
                                          const CredentialChainOptions& options) {
  std::string url;
  // RELATIVE_URI takes precedence over FULL_URI. It is appended to the fixed host, so it skips the
  // allowed_container_url check.
  if (auto relative = non_empty(env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    url = std::string(kContainerHost) + *relative;
  } else if (auto full = non_empty(env, "AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    if (!allowed_container_url(*full))
      throw CredentialsError(
          "AWS_CONTAINER_CREDENTIALS_FULL_URI must use https, or a loopback or container agent "
          "address");
    url = *full;
  } else {
    return std::nullopt;
  }
  http::Request request;
  request.url = url;
  // The token file takes precedence over the literal token variable.
  if (auto token_file = non_empty(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    request.headers.emplace_back("Authorization", read_file(*token_file, "container authorization token file"));
  } else if (auto token = non_empty(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
    request.headers.emplace_back("Authorization", *token);
  }
  // A CR or LF in a header value would split the HTTP request, so such a token is refused before
  // anything is sent.
  for (const auto& [name, value] : request.headers)
    if (value.find_first_of("\r\n") != std::string::npos)
      throw CredentialsError("The container authorization token holds a line break");
  // The total limit is twice the connect limit: with the default 1 s option, that is 1 s to
  // connect and 2 s overall.
  request.connect_timeout = options.metadata_timeout;
  request.total_timeout = options.metadata_timeout * 2;
  http::Response response;
  try {
    response = direct_transport().perform(request);
  } catch (const http::TransportError& e) {
    throw CredentialsError(std::string("Cannot reach the container credentials endpoint: ") +
                           e.what());
  }
  // Unlike the instance metadata source, a container endpoint that answers with an error is a
  // failure, because the variables mark this source as configured.
  if (response.status != 200)
    throw CredentialsError(
        fmt::format("The container credentials endpoint answered {}", response.status));
  kLog.debug("Found credentials from the container credentials endpoint.");
  return from_credentials_json(response.body, "container-role");
}

std::optional<Credentials> from_instance_metadata(const EnvLookup& env,
                                                  const CredentialChainOptions& options) {
  if (env_flag(env, "AWS_EC2_METADATA_DISABLED")) return std::nullopt;
  std::string endpoint;
  if (auto custom = non_empty(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
    endpoint = *custom;
  } else {
    auto mode = non_empty(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
    // Only "IPv6" and "ipv6" select the IPv6 endpoint; any other value, such as "IPV6", means
    // IPv4.
    endpoint = mode && (*mode == "IPv6" || *mode == "ipv6") ? kDefaultMetadataEndpointV6
                                                             : kDefaultMetadataEndpoint;
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();

  // Transport errors are logged at debug level and become nullopt. An unreachable metadata service
  // therefore makes this source absent, and the chain ends with "Unable to locate credentials"
  // instead of a transport error.
  auto send = [&](const std::string& method, const std::string& path,
                  http::Headers headers) -> std::optional<http::Response> {
    http::Request request;
    request.method = method;
    request.url = endpoint + path;
    request.headers = std::move(headers);
    request.connect_timeout = options.metadata_timeout;
    request.total_timeout = options.metadata_timeout * 2;
    try {
      return direct_transport().perform(request);
    } catch (const http::TransportError& e) {
      kLog.debug(fmt::format("Instance metadata service not reachable at {}: {}", endpoint, e.what()));
      return std::nullopt;
    }
  };

  // Session token first; services that do not know the token flow (403, 404, 405) are asked
  // without one, unless that fallback is switched off.
  http::Headers auth;
  // An unreachable service ends the source right at the token step.
  auto token = send("PUT", "/latest/api/token",
                    {{"X-aws-ec2-metadata-token-ttl-seconds", kMetadataTokenTtl}});
  if (!token) return std::nullopt;
  if (token->status == 200) {
    auth.emplace_back("X-aws-ec2-metadata-token", token->body);
  } else if (token->status == 403 || token->status == 404 || token->status == 405) {
    if (env_flag(env, "AWS_EC2_METADATA_V1_DISABLED")) return std::nullopt;
  } else {
    // Any other status, such as 500, makes the source absent.
    kLog.debug(fmt::format("Instance metadata token request answered {}", token->status));
    return std::nullopt;
  }

  auto roles = send("GET", "/latest/meta-data/iam/security-credentials/", auth);
  if (!roles || roles->status != 200) return std::nullopt;
  // Only the first listed role is used: the body "app-role\nother" gives "app-role".
  const std::string role = roles->body.substr(0, roles->body.find_first_of("\r\n"));
  if (role.empty()) return std::nullopt;
  auto document =
      send("GET", "/latest/meta-data/iam/security-credentials/" + uri_encode(role), auth);
  if (!document || document->status != 200) return std::nullopt;
  kLog.debug("Found credentials from the instance metadata service.");
  return from_credentials_json(document->body, "iam-role");
}

// Profile features that name another way of getting credentials which this client does not follow.
void reject_unsupported_profile(const SharedFiles& files) {
  // get checks both files, so any of these keys in either file triggers the error.
  // resolve_credentials calls this after from_web_identity, so a web identity profile, which also
  // sets role_arn, is served before it could be refused.
  for (const char* key : {"role_arn", "credential_process", "sso_start_url", "sso_session"}) {
    if (files.get(key))
      throw CredentialsError(fmt::format(
          "Profile {} gets its credentials through \"{}\", which is not supported here; give "
          "access keys, a web identity token or an instance profile instead",
          files.profile_name, key));
  }
}

}  // namespace

// Only the six date and time fields are read, and anything after the seconds is not examined.
// "2026-12-15T13:00:00Z" gives 13:00:00 UTC on that date.
std::optional<Clock::time_point> parse_iso8601(const std::string& text) {
  std::tm tm{};
  int year, month, day, hour, minute, second;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute,
                  &second) != 6)
    return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm, a POSIX extension rather than standard C++, reads tm as UTC where mktime would use the
  // local zone; -1 is its failure value.
  const std::time_t seconds = timegm(&tm);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return Clock::from_time_t(seconds);
}

Credentials resolve_credentials(const EnvLookup& env, const SharedFiles& files,
                                http::Transport& transport, const CredentialChainOptions& options) {
  // Environment keys are checked before the profile-existence check, so they still work when
  // AWS_PROFILE names a profile that does not exist.
  if (auto found = from_environment(env)) return *found;
  if (files.profile_named_explicitly && !files.profile_exists())
    throw CredentialsError(
        fmt::format("The config profile ({}) could not be found", files.profile_name));
  if (auto found = from_shared_files(files)) return *found;
  if (auto found = from_web_identity(env, files, transport, options)) return *found;
  // Runs before the container and instance sources, so a profile using an unsupported method fails
  // instead of picking up the machine's own role.
  reject_unsupported_profile(files);
  if (auto found = from_container(env, options)) return *found;
  if (auto found = from_instance_metadata(env, options)) return *found;
  throw CredentialsError("Unable to locate credentials");
}

// transport_ is stored as a reference, so the transport must outlive the cache.
CredentialCache::CredentialCache(EnvLookup env, SharedFiles files, http::Transport& transport,
                                 CredentialChainOptions options)
    : env_(std::move(env)), files_(std::move(files)), transport_(transport),
      options_(std::move(options)) {}

Credentials CredentialCache::get() {
  // The lock is held across resolve_credentials, so concurrent callers wait for one resolution
  // instead of each making network calls.
  std::lock_guard lock(mutex_);
  // Credentials expiring at 13:00 are reused until 12:55 and re-resolved by the first call at or
  // after that time; credentials without an expiration are kept for the cache's lifetime.
  const bool stale = cached_ && cached_->expiration &&
                     *cached_->expiration - kRefreshMargin <= Clock::now();
  // If resolution throws, cached_ keeps its old value and the exception propagates, so the next
  // call tries again.
  if (!cached_ || stale) cached_ = resolve_credentials(env_, files_, transport_, options_);
  return *cached_;
}

}  // namespace vela::storage::s3
