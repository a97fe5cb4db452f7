#pragma once
// Settings of one generated client package, and the policy that tells the two packages apart.
#include <optional>
#include <string>
#include <vector>

namespace vela::rest {

// Everything in which the ingestion and cluster manager packages differ, in one place.
struct PackagePolicy {
  std::string package_name;       // logger name of the package: "ingestra_client", "qm_client"
  std::string package_version;    // the version in the User-Agent
  std::string default_host;       // Configuration::host default
  bool basic_auth_scheme = false; // offers the "basic" authentication scheme
  bool empty_json_body_as_object = true;  // POST without body sends "{}" (else no body at all)
  bool send_empty_json_body = true;       // an empty body ({} or "") is still sent
  bool proxy_credentials = true;          // proxy_username / proxy_password honoured
  bool required_attribute_validation = true;
  // "str" attributes take only JSON text; otherwise numbers and booleans are turned into text.
  bool strict_text = false;
  std::optional<int> fixed_pool_size;     // pool size that ignores the configuration
  std::string date_parse_verb;            // "as" or "into a": "Failed to parse `x` as date object"
  std::string content_type_error;         // reason of the "cannot prepare a request" failure

  std::string user_agent() const;
};

// Ingestion service client: signed default headers, strict models, "{}" for empty bodies.
const PackagePolicy& ingestion_policy();
// Cluster manager client: basic authentication, lenient models, no body for empty bodies.
const PackagePolicy& cluster_manager_policy();

struct AuthSetting {
  std::string name;
  std::string in;   // "header" or "query"
  std::string key;  // header or query parameter name
  std::string value;
};

struct Configuration {
  explicit Configuration(const PackagePolicy& policy = ingestion_policy());

  const PackagePolicy* policy;
  std::string host;
  std::string username;
  std::string password;
  std::string logger_format = "%(asctime)s %(levelname)s %(message)s";
  std::optional<std::string> logger_file;
  // Frame debug output (request and response bodies) at debug level of the package logger.
  bool debug = false;
  bool verify_ssl = true;
  std::optional<std::string> ssl_ca_cert;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  std::optional<std::string> assert_hostname;
  int connection_pool_maxsize;
  std::optional<std::string> proxy;
  std::optional<std::string> proxy_username;
  std::optional<std::string> proxy_password;
  std::string safe_chars_for_path_param;

  // "Basic " followed by base64 of "username:password".
  std::string get_basic_auth_token() const;
  // The schemes this package offers, computed now (credentials are read at each call).
  std::vector<AuthSetting> auth_settings() const;
};

}  // namespace vela::rest
