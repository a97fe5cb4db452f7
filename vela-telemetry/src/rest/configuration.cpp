/*
 * Builds the two package policies once each, as function-local statics shared by reference
 * afterwards. It also sets up a Configuration from a policy: the host comes from the policy, the
 * pool size is derived from it, and the authentication schemes follow it.
 */
#include "rest/configuration.hpp"
#include "utils/base64.hpp"


#include <thread>

namespace vela::rest {

std::string PackagePolicy::user_agent() const {
  return "Swagger-Codegen/" + package_version + "/cpp";
}

const PackagePolicy& ingestion_policy() {
  // A static local is built on the first call only, even when several threads make that first call
  // together.
  static const PackagePolicy policy = [] {
    PackagePolicy p;
    p.package_name = "ingestra_client";
    p.package_version = "1.0.0";
    p.default_host = "https://localhost";
    p.basic_auth_scheme = false;
    p.empty_json_body_as_object = true;
    p.send_empty_json_body = true;
    p.proxy_credentials = true;
    p.required_attribute_validation = true;
    // Record ids and upload URLs are used as given: a number or a structure there is a broken
    // answer, not something to turn into text.
    p.strict_text = true;
    p.date_parse_verb = "as";
    p.content_type_error =
        "Cannot prepare a request message for provided arguments.\n"
        "Please check that your arguments match declared content type.";
    return p;
  }();
  return policy;
}

const PackagePolicy& cluster_manager_policy() {
  static const PackagePolicy policy = [] {
    PackagePolicy p;
    p.package_name = "qm_client";
    p.package_version = "40.0.3";
    p.default_host = "https://localhost/api/v40";
    p.basic_auth_scheme = true;
    p.empty_json_body_as_object = false;
    p.send_empty_json_body = false;
    p.proxy_credentials = false;
    p.required_attribute_validation = false;
    p.fixed_pool_size = 4;
    p.date_parse_verb = "into a";
    p.content_type_error =
        "Cannot prepare a request message for provided arguments. Please check that your "
        "arguments match declared content type.";
    return p;
  }();
  return policy;
}

Configuration::Configuration(const PackagePolicy& package_policy)
    : policy(&package_policy), host(package_policy.default_host) {
  // hardware_concurrency returns 0 when unknown, which counts as one CPU. Without a fixed size, 8
  // CPUs give 40 connections and an unknown count gives 5. The cluster manager policy's fixed 4
  // overrides both.
  unsigned cpus = std::thread::hardware_concurrency();
  connection_pool_maxsize = package_policy.fixed_pool_size.value_or(static_cast<int>(cpus == 0 ? 1 : cpus) * 5);
}

std::string Configuration::get_basic_auth_token() const {
  return "Basic " + utils::base64_encode(username + ":" + password);
}

std::vector<AuthSetting> Configuration::auth_settings() const {
  std::vector<AuthSetting> settings;
  // Only the cluster manager policy offers "basic". Its token is built from username and password
  // as they are at this call.
  if (policy->basic_auth_scheme)
    settings.push_back({"basic", "header", "Authorization", get_basic_auth_token()});
  return settings;
}

}  // namespace vela::rest
