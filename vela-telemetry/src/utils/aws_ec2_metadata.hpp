#pragma once
// Two lookups of the cloud instance metadata service: the instance's region and its service
// domain. The service address is AWS's link-local endpoint unless AWS_EC2_METADATA_SERVICE_ENDPOINT
// names another. A lookup removes the proxy variables for the rest of the process, since the
// metadata service is only reachable directly.
#include <optional>
#include <string>

namespace vela::utils {

inline constexpr int TOKEN_TTL_SECONDS = 60;
inline constexpr const char* TOKEN_HEADER_TTL = "X-aws-ec2-metadata-token-ttl-seconds";
inline constexpr const char* TOKEN_HEADER = "X-aws-ec2-metadata-token";
inline constexpr const char* DEFAULT_METADATA_SERVICE_ENDPOINT = "http://169.254.169.254";

// scheme://host[:port] of the metadata service, without a trailing "/".
std::string metadata_service_endpoint();

// The service's answer, or none when it cannot be asked or does not know.
std::optional<std::string> get_aws_instance_region(bool use_token = true);
std::optional<std::string> get_aws_instance_domain(bool use_token = true);

}  // namespace vela::utils
