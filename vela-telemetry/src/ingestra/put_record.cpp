/*
 * Implements the ingestion commands on top of a signed DefaultApi. prepare_api reads credentials,
 * sets up proxy and CA settings, and installs auth headers signed once for a fixed POST path.
 * upload, put_record and test_put_record each get such a client and then act. send_record posts a
 * record that describes the payload. Values up to INLINE_RECORD_THRESHOLD travel inline as base64;
 * otherwise a PENDING reply gives an upload URL, and upload_payload PUTs the bytes there. Fatal
 * failures throw utils::ExitRequest{1}; an upload failure without a 4xx status returns false, so
 * upload can go on with later files.
 */
#include "ingestra/put_record.hpp"

#include <glob.h>
#include <unistd.h>


#include <climits>

#include <fmt/format.h>

#include "ingestra/extra_headers.hpp"
#include "rest/api_exception.hpp"
#include "rest/rest_client.hpp"
#include "utils/base64.hpp"
#include "utils/connection.hpp"
#include "utils/exit_request.hpp"
#include "utils/host_name.hpp"
#include "utils/http_transport.hpp"
#include "utils/json_writer.hpp"
#include "utils/logging.hpp"
#include "utils/process_env.hpp"
#include "utils/request_signer.hpp"
#include "utils/transfer_progress.hpp"

namespace vela::ingestra {
namespace {

using ingestra_client::Header;
using ingestra_client::Record;
using ingestra_client::RecordStatus;

// A function-local static built on first use, shared by every function here and passed to the
// signers.
const utils::Logger& logger() {
  static const utils::Logger instance("ingestra.put_record");
  return instance;
}

// Standard alphabet with "=" padding. Written out by hand: record values run to hundreds of MB
// (heartbeats), and the filter chain of the crypto library spent more time here than anything else.
std::optional<std::string> first_ca_bundle(const SystemPaths& paths) {
  // An empty optional means no candidate bundle was found.
  return utils::get_ssl_cert_file(paths.ca_bundle_candidates);
}

// A compact JSON array of each header's dict form, used only for the debug log.
std::string headers_text(const std::vector<Header>& headers) {
  rest::Json list = rest::Json::array();
  for (const auto& h : headers) list.push_back(h.to_dict());
  return utils::dump_json(list, utils::JsonLayout::tight());
}

// Wildcard expansion of one level, in directory order; names starting with "." need a literal ".".
std::vector<std::filesystem::path> expand_pattern(const std::string& pattern) {
  // Zero-initialised before glob. A non-zero return, such as no match, gives an empty list, and
  // globfree runs in every case. GLOB_NOSORT keeps the order glob produces.
  glob_t found{};
  std::vector<std::filesystem::path> out;
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) out.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  return out;
}

// PUT of the payload to the upload URL. False when the upload failed without ending the program.
bool upload_payload(const std::string& upload_url, const std::optional<std::string>& value,
                    const std::optional<std::filesystem::path>& file, const SystemPaths& paths) {
  // Sets the process-wide CA bundle only when it is unset, so an existing value wins and later
  // uploads find it already set.
  if (!utils::process_env::ca_bundle()) {
    if (auto bundle = first_ca_bundle(paths)) utils::process_env::set_ca_bundle(*bundle);
  }
  utils::http::Request put;
  put.method = "PUT";
  put.url = upload_url;
  if (file) put.body_file = *file;  // streamed, never read whole
  else put.body = value.value_or("");
  // The same limit applies to connecting and to reading.
  put.connect_timeout = std::chrono::seconds(DEFAULT_INGESTRA_S3_PUT_TIMEOUT);
  put.read_timeout = std::chrono::seconds(DEFAULT_INGESTRA_S3_PUT_TIMEOUT);
  const utils::http::Response response = utils::http::shared_transport().perform(put);
  // Any 2xx status is success. A 4xx ends the program at once; other statuses, 3xx and 5xx alike,
  // are logged and give false.
  if (response.status >= 200 && response.status <= 299) {
    logger().info("Raw data for ingestra (from S3 reply) was successfully uploaded.");
    return true;
  }
  logger().error(fmt::format("Status code (from S3 reply, then upload): {}", response.status));
  if (response.status >= 400 && response.status <= 499) {
    logger().error(fmt::format("<Upload response [{}{}]>", response.status,
                               response.reason.empty() ? "" : " " + response.reason));
    throw utils::ExitRequest{1};
  }
  return false;
}

// Sends one record from a value or a file; false when its payload upload failed.
bool send_record(ingestra_client::DefaultApi& api, const std::optional<std::string>& value,
                 const std::optional<std::filesystem::path>& file, const std::vector<std::string>& header_texts,
                 const std::string& stream, const std::optional<std::string>& partition_key,
                 const SystemPaths& paths) {
  // Used for the "host" header and as the default partition key.
  const std::string host = utils::host_name();
  std::int64_t payload_size = 0;
  std::optional<std::string> payload;
  if (value) {
    // Sizes count the bytes that travel (UTF-8), which equals the characters of ASCII text.
    payload_size = static_cast<std::int64_t>(value->size());
    // The size is measured in bytes before encoding. A 614400-byte value goes inline as 819200
    // base64 characters, while a 614401-byte value has no inline payload and must go through the
    // upload URL. Files are never inline.
    if (value->size() <= INLINE_RECORD_THRESHOLD) payload = utils::base64_encode(*value);
  } else if (file) {
    std::error_code ec;
    // Only the size is read here; the non-throwing overload lets the error message name the file.
    auto size = std::filesystem::file_size(*file, ec);
    if (ec) throw std::runtime_error(fmt::format("Cannot read file to upload {}: {}", file->string(), ec.message()));
    payload_size = static_cast<std::int64_t>(size);
  } else {
    // Having neither a value nor a file is a caller error rather than a command failure, so it is
    // not an ExitRequest.
    throw std::invalid_argument("Nothing to send: neither a value nor a file was given");
  }

  std::vector<Header> headers = record_headers(host, header_texts);
  logger().debug("Using INGESTRA headers for put-record: " + headers_text(headers));
  // The payload stays unset for large values and files, so Record leaves the optional field out.
  Record record(stream, partition_key.value_or(host), payload_size, std::move(headers), std::move(payload));

  std::optional<ingestra_client::PutRecordResponse> response;
  try {
    response = api.put_record(ingestra_client::PutRecordRequest(std::move(record)));
  } catch (const rest::ApiException& e) {
    logger().error(fmt::format("Exception when calling Ingestra API -> put_record: {}\n", e.what()));
    throw utils::ExitRequest{1};
  } catch (const rest::ValidationError& e) {
    // The answer was not the record reply that the API promises (not JSON, or keys missing).
    logger().error(fmt::format("Exception when calling Ingestra API -> put_record: unexpected answer: {}\n",
                               e.what()));
    throw utils::ExitRequest{1};
  }
  // The upload URL's query is its signature: it stays out of the log.
  logger().debug(fmt::format("Put record response: {}\n", rest::redact_url_queries(response->to_str())));

  // Only PENDING leads to a separate upload. SENT logs the record id, and any other status returns
  // true without further action.
  const auto& reply = *response->record();
  const std::string status = reply.status().value_or("");
  if (status == RecordStatus::PENDING) {
    if (!reply.upload_url() || reply.upload_url()->empty()) {
      logger().error("Record is pending but the service sent no upload URL for its payload.");
      throw utils::ExitRequest{1};
    }
    // The record's result is the upload's result: the raw value is sent again, or the file is
    // streamed.
    return upload_payload(*reply.upload_url(), value, file, paths);
  }
  if (status == RecordStatus::SENT) {
    logger().info(fmt::format("Record sent to INGESTRA successfully. Record id: {}", reply.record_id().value_or("")));
  }
  return true;
}

}  // namespace

SystemPaths::SystemPaths()
    : no_proxy_file(utils::NO_PROXY_FILE), ca_bundle_candidates(utils::CA_BUNDLE_CANDIDATES) {}

// Only the first colon splits and nothing is trimmed, so "x:a:b" gives name x and value "a:b", and
// "x: a" gives value " a". A user header named host is added after the first one and does not
// replace it.
std::vector<Header> record_headers(const std::string& host, const std::vector<std::string>& header_texts) {
  std::vector<Header> headers;
  headers.emplace_back("host", host);
  for (const auto& text : header_texts) {
    auto colon = text.find(':');
    if (colon == std::string::npos) continue;
    headers.emplace_back(text.substr(0, colon), text.substr(colon + 1));
  }
  return headers;
}

std::shared_ptr<ingestra_client::DefaultApi> prepare_api(const ClientSpec& service_call, const std::string& request_path) {
  // Credentials are read first, so a bad credential file fails the command before any network
  // setup.
  const Credentials credentials = read_credentials(service_call.credential_files, service_call.profile, service_call.access_key_field,
                                                   service_call.private_key_field);
  auto configuration = std::make_shared<rest::Configuration>(rest::ingestion_policy());
  configuration->host = service_call.url;

  // Without explicit settings, a default ProxySettings is used.
  const utils::ProxySettings proxy = service_call.proxy ? *service_call.proxy : utils::ProxySettings();
  utils::init_no_proxy(service_call.paths.no_proxy_file);
  // init_no_proxy runs before the bypass check. A proxy is configured only when the URL is not
  // bypassed and a proxy URL exists.
  if (!utils::bypasses_proxy(service_call.url, utils::environment_no_proxy()) && proxy.get_url()) {
    configuration->proxy = proxy.get_url();
    configuration->proxy_username = proxy.get_user();
    configuration->proxy_password = proxy.get_password();
  }
  configuration->ssl_ca_cert = first_ca_bundle(service_call.paths);

  auto client = std::make_shared<rest::ApiClient>(configuration);
  std::unique_ptr<utils::V1Signer> signer;
  // ECDSA only when the algorithm text says so; everything else signs with Ed25519.
  if (credentials.uses_ecdsa())
    signer = std::make_unique<utils::ECDSAv1Auth>(credentials.access_key_id, credentials.private_key, logger());
  else
    signer = std::make_unique<utils::Ed25519v1Auth>(credentials.access_key_id, credentials.private_key, logger());
  // The signature headers are computed once and set as client defaults, so every later call
  // through this client reuses them for this method and path.
  for (const auto& [name, value] : signer->add_auth("POST", request_path)) client->set_default_header(name, value);
  return std::make_shared<ingestra_client::DefaultApi>(client);
}

std::shared_ptr<ingestra_client::DefaultApi> create_api_instance(const std::filesystem::path& credential_file,
                                                                  const std::string& url,
                                                                  std::optional<utils::ProxySettings> proxy,
                                                                  const SystemPaths& paths) {
  ClientSpec service_call;
  service_call.credential_files = {credential_file};
  service_call.url = url;
  service_call.proxy = std::move(proxy);
  service_call.paths = paths;
  // Profile and key fields keep ClientSpec's defaults.
  return prepare_api(service_call, PUT_RECORD_PATH);
}

void upload(const UploadRequest& request) {
  ClientSpec service_call;
  service_call.credential_files = {request.credential_file};
  service_call.url = request.url;
  service_call.profile = request.profile;
  service_call.access_key_field = request.access_key_field;
  service_call.private_key_field = request.private_key_field;
  service_call.paths = request.system_paths;
  // One client serves every file, and the extra headers file is read once.
  auto api = prepare_api(service_call, PUT_RECORD_PATH);

  std::optional<ExtraHeaders> extra;
  if (request.extra_headers_file) extra = read_extra_headers(*request.extra_headers_file);

  bool all_uploaded = true;
  // A pattern takes priority over a single file; with neither, nothing is sent and the command
  // succeeds.
  if (request.paths) {
    logger().debug(fmt::format("Use matcher to search for files: {}", *request.paths));
    const auto matches = expand_pattern(*request.paths);
    const std::string host = utils::host_name();
    utils::TransferProgress progress(matches.size());
    for (std::size_t k = 0; k < matches.size(); ++k) {
      const auto& match = matches[k];
      std::error_code ec;
      // An error from the check counts as not regular, and the entry is skipped.
      if (!std::filesystem::is_regular_file(match, ec)) {
        logger().debug(fmt::format("Skipping {}: not a regular file", match.string()));
        continue;
      }
      // Headers are copied for each file, so templates filled for one file do not carry over to
      // the next. Part numbers count from 1 over all matches, including skipped ones: the third of
      // ten matches is part 3 of 10 even when the first was a directory.
      std::vector<std::string> headers = request.headers;
      if (extra) {
        for (const auto& [name, value] : *extra)
          headers.push_back(name + ":" +
                            fill_placeholders(value, match.filename().string(), host, k + 1, matches.size()));
      }
      logger().debug(fmt::format("File to upload: {}", match.string()));
      // &= keeps going after a failed upload; a 4xx or an API error still ends the run through
      // ExitRequest.
      all_uploaded &= send_record(*api, std::nullopt, match, headers, request.stream, request.partition_key,
                                  request.system_paths);
      progress.file_done();
    }
  } else if (request.file) {
    logger().debug(fmt::format("File to upload: {}", request.file->string()));
    utils::TransferProgress progress(1);
    all_uploaded = send_record(*api, std::nullopt, *request.file, request.headers, request.stream,
                               request.partition_key, request.system_paths);
    progress.file_done();
  }
  // A payload upload that failed is a failed command, even when later files went through.
  if (!all_uploaded) throw utils::ExitRequest{1};
}

void put_record(const PutRecordRequest& request) {
  auto api = request.api;
  // A given api is reused as is, with the signed headers fixed when it was made.
  if (!api) api = create_api_instance(request.credential_file, request.url, request.proxy, request.system_paths);
  // When both a value and a file are given, the value is sent and the file is ignored.
  if (!send_record(*api, request.value, request.value ? std::nullopt : request.file, request.headers,
                   request.stream, request.partition_key, request.system_paths))
    throw utils::ExitRequest{1};
}

std::string test_put_record(const ClientSpec& service_call, bool silenced) {
  // Signed for the test path, not the put path.
  auto api = prepare_api(service_call, TEST_PUT_RECORD_PATH);
  try {
    auto response = api->test_put_record(ingestra_client::TestPutRecordRequest{});
    logger().debug(fmt::format("Test put record response: {}\n",
                               utils::dump_json(response, utils::JsonLayout::tight())));
    return "OK";
  } catch (const rest::ApiException& e) {
    if (!silenced)
      logger().error(fmt::format("Exception when calling Ingestra API -> test_put_record: {}\n", e.what()));
    // Only ApiException becomes status text; any other exception propagates to the caller.
    return std::to_string(e.status());
  }
}

}  // namespace vela::ingestra
