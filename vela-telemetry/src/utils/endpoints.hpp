#pragma once
// The public endpoints a node depends on, in one place: the network checks probe them, the
// firewall address list prints them, and the command line takes the ingestion API as a default.
#include <array>

namespace vela::utils {

// The maker's public web site (probed on port 80 when no proxy is in play).
inline constexpr const char* PUBLIC_SITE_HOST = "quorvan.com";
// The maker's package archive.
inline constexpr const char* PACKAGE_ARCHIVE_URL = "https://archive.quorvan.com";
// The S3 bucket that caches service deliveries for the nodes.
inline constexpr const char* SERVICE_DELIVERY_CACHE_URL = "https://quorvan-service-delivery-cache.s3.amazonaws.com";
// The production ingestion API base URL.
inline constexpr const char* DEFAULT_INGESTRA_API_URL = "https://api.us-west-1.ingestra.velacloud.io";

// The upload bucket of each ingestion environment. The key is how that environment's API host
// begins (its first two labels: "api." and the environment, or for production the region), so a
// configured API address picks its bucket. Development, staging, production, in that order.
struct IngestraS3Url {
  const char* api_host_prefix;
  const char* bucket_url;
};
inline constexpr std::array<IngestraS3Url, 3> INGESTRA_S3_URLS = {{
    {"api.dev", "https://vela-ingestra-dev.s3.us-west-2.amazonaws.com"},
    {"api.stage", "https://vela-ingestra-stage.s3.us-west-2.amazonaws.com"},
    {"api.us-west-1", "https://vela-ingestra-prod.s3.us-west-1.amazonaws.com"},
}};

// AWS service domain for regional S3 and STS hosts when the instance does not name its own.
inline constexpr const char* AWS_DEFAULT_DOMAIN = "amazonaws.com";
// Azure resource management.
inline constexpr const char* AZURE_MANAGEMENT_HOST = "management.azure.com";
// ADLS Gen2 account endpoints are "<account>." followed by this domain.
inline constexpr const char* AZURE_DFS_DOMAIN = "dfs.core.windows.net";
// Google Cloud Storage.
inline constexpr const char* GCS_HOST = "storage.googleapis.com";

}  // namespace vela::utils
