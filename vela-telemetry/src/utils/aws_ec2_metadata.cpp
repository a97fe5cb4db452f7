/*
 * Asks the instance metadata service for a value under /latest over one shared direct transport
 * with short timeouts. It can first fetch a session token with a PUT to /latest/api/token. A
 * transport failure, a refused token or a non-2xx answer yields no value. An authorization refusal
 * without a token is retried once with one. Each lookup first removes the four proxy variables
 * from the process environment, which also affects every later request in the process.
 */
#include "utils/aws_ec2_metadata.hpp"

#include <chrono>

#include <fmt/format.h>

#include "utils/http_transport.hpp"
#include "utils/logging.hpp"
#include "utils/process_env.hpp"

namespace vela::utils {
namespace {

const Logger& log() {
  static const Logger logger("utils.aws_ec2_metadata");
  return logger;
}

constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr auto kReadTimeout = std::chrono::seconds(5);

http::Transport& metadata_transport() {
  // Built once on first use and shared by every lookup; the empty ProxyConfig keeps it direct
  // whatever the environment holds.
  static http::Transport transport([] {
    http::TransportSettings settings;
    settings.proxy = http::ProxyConfig{};  // always direct
    settings.connect_timeout = kConnectTimeout;
    settings.read_timeout = kReadTimeout;
    return settings;
  }());
  return transport;
}

std::optional<std::string> lookup(const std::string& path, bool use_token) {
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"}) process_env::unset(name);

  const std::string endpoint = metadata_service_endpoint();
  const std::string base_url = endpoint + "/latest";
  http::Request request;
  request.url = base_url + "/" + path;
  request.headers = {{"Connection", "close"}};

  http::Response response;
  try {
    if (use_token) {
      log().debug("Use ec2 metadata service with gathering metadata service token first.");
      http::Request token_request;
      token_request.method = "PUT";
      token_request.url = base_url + "/api/token";
      token_request.headers = {{TOKEN_HEADER_TTL, std::to_string(TOKEN_TTL_SECONDS)}};
      auto token = metadata_transport().perform(token_request);
      // Any status other than 200 ends the lookup without asking for the value itself.
      if (token.status != 200) return std::nullopt;
      // The token header goes in front of "Connection: close".
      request.headers.insert(request.headers.begin(), {TOKEN_HEADER, token.body});
    } else {
      log().debug("Use ec2 metadata service without gathering metadata service token.");
    }
    response = metadata_transport().perform(request);
  } catch (const http::TransportError& e) {
    log().debug(std::string("Connection to AWS EC2 Metadata timed out: ") + e.kind_name());
    log().debug(fmt::format("Is this an EC2 instance? Is the AWS metadata endpoint blocked or disabled? ({}/)",
                            endpoint));
    return std::nullopt;
  }

  const long status = response.status;
  if (status == 400 || status == 401 || status == 403) {
    // The service may insist on a token: ask once more with one.
    return use_token ? std::nullopt : lookup(path, true);
  }
  // Only a successful answer is a value; an error page is never taken for a region or domain.
  if (status < 200 || status > 299) return std::nullopt;
  return response.body;
}

}  // namespace

std::string metadata_service_endpoint() {
  std::string endpoint = process_env::get("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("");
  if (endpoint.empty()) endpoint = DEFAULT_METADATA_SERVICE_ENDPOINT;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

std::optional<std::string> get_aws_instance_region(bool use_token) {
  return lookup("meta-data/placement/region", use_token);
}

std::optional<std::string> get_aws_instance_domain(bool use_token) {
  return lookup("meta-data/services/domain", use_token);
}

}  // namespace vela::utils
