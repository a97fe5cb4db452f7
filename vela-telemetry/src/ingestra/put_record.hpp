#pragma once
// The ingestion commands: `ingestra upload`, `ingestra put-record`, `ingestra test-put-record`.
// A value or a file becomes one signed record; small values travel inline, everything else is
// PUT (streamed from the file) to the upload URL that the service hands back.
// Logs under "ingestra.put_record". Ends the program by throwing utils::ExitRequest.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ingestra/credentials.hpp"
#include "ingestra_client/default_api.hpp"
#include "utils/proxy_settings.hpp"

namespace vela::ingestra {

// The largest value, in characters, that is sent inline.
inline constexpr std::size_t INLINE_RECORD_THRESHOLD = 614400;
// Seconds allowed to connect, and between bytes, for the separate payload upload.
inline constexpr int DEFAULT_INGESTRA_S3_PUT_TIMEOUT = 120;

inline constexpr const char* PUT_RECORD_PATH = "/ingestra/putRecord";
inline constexpr const char* TEST_PUT_RECORD_PATH = "/ingestra/testPutRecord";

// Fixed system paths that client preparation reads; tests point them at temporary files.
struct SystemPaths {
  std::filesystem::path no_proxy_file;
  std::vector<std::filesystem::path> ca_bundle_candidates;
  SystemPaths();
};

// Which credentials to read and how to reach the service.
struct ClientSpec {
  std::vector<std::filesystem::path> credential_files;
  std::string url;
  std::string profile = DEFAULT_PROFILE;
  std::string access_key_field = DEFAULT_ACCESS_KEY_FIELD;
  std::string private_key_field = DEFAULT_PRIVATE_KEY_FIELD;
  std::optional<utils::ProxySettings> proxy;  // none: from the environment
  SystemPaths paths;
};

// A client signed for POST `request_path`: every call through it sends the same date and signature.
std::shared_ptr<ingestra_client::DefaultApi> prepare_api(const ClientSpec& service_call, const std::string& request_path);

// A DefaultApi prepared for put_record with the default profile and key fields.
std::shared_ptr<ingestra_client::DefaultApi> create_api_instance(
    const std::filesystem::path& credential_file, const std::string& url,
    std::optional<utils::ProxySettings> proxy = std::nullopt, const SystemPaths& paths = {});

struct UploadRequest {
  std::filesystem::path credential_file;
  std::string url;
  std::optional<std::filesystem::path> file;
  std::optional<std::string> paths;  // wildcard pattern, one level
  std::vector<std::string> headers;  // "name:value"
  std::string stream;
  std::optional<std::string> partition_key;
  std::string profile = DEFAULT_PROFILE;
  std::string access_key_field = DEFAULT_ACCESS_KEY_FIELD;
  std::string private_key_field = DEFAULT_PRIVATE_KEY_FIELD;
  std::optional<std::filesystem::path> extra_headers_file;
  SystemPaths system_paths;
};

// One record per file. Behind `ingestra upload`.
void upload(const UploadRequest& request);

struct PutRecordRequest {
  std::filesystem::path credential_file;
  std::string url;
  std::optional<std::string> value;
  std::optional<std::filesystem::path> file;
  std::vector<std::string> headers;
  std::string stream;
  std::optional<std::string> partition_key;
  std::optional<utils::ProxySettings> proxy;
  std::shared_ptr<ingestra_client::DefaultApi> api;  // reused when given
  SystemPaths system_paths;
};

// One record from a value or a file. Behind `ingestra put-record`.
void put_record(const PutRecordRequest& request);

// "OK" when the service accepts the test call, else the failure's HTTP status as text ("0" for a
// local failure such as TLS). Behind `ingestra test-put-record`.
std::string test_put_record(const ClientSpec& service_call, bool silenced = false);

// Record headers: ("host", hostname) first, then each "name:value" split at its first colon;
// texts without a colon are skipped.
std::vector<ingestra_client::Header> record_headers(const std::string& hostname,
                                                    const std::vector<std::string>& header_texts);

}  // namespace vela::ingestra
