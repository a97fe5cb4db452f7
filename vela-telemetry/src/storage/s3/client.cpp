/*
 * Implements the S3 client. Each operation fills a Call through make_call, adding its headers,
 * query or body, and passes it to send. send validates the bucket and key, then loops over
 * attempts. On each attempt it fetches credentials, addresses the URL for the bucket's known
 * region, adds the payload-hash and token headers, and lets the transport sign and perform the
 * request. The answer then leads to success, one re-send to a region the service named, a jittered
 * back-off paid from a budget shared by all calls, or a thrown ServiceError, ConnectionError or
 * Stopped. The operations parse 2xx XML answers and throw InvalidResponse when the expected
 * document is absent.
 */
#include "storage/s3/client.hpp"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "utils/logging.hpp"
#include "utils/stop_signal.hpp"

namespace vela::storage::s3 {

namespace http = utils::http;
namespace fs = std::filesystem;

namespace {

const utils::Logger kLog("storage.s3.client");

constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";
// The budget is shared across all calls of one client. An ordinary retry costs 5 and a timeout
// retry 10, so 500 allows 100 ordinary retries before retrying stops. Successful answers pay some
// back.
constexpr int kRetryBudget = 500;
constexpr int kRetryCost = 5;
constexpr int kTimeoutRetryCost = 10;
// Clean-up sent after a stop request: long enough for a live service, short enough that a
// stalled one does not hold the stop up.
constexpr std::chrono::seconds kCleanUpTimeLimit{5};

// Lowercase hex SHA-256 of an in-memory body; the false passed to HexEncoder selects lowercase.
std::string sha256_hex(const std::string& data) {
  std::string digest;
  CryptoPP::SHA256 hash;
  CryptoPP::StringSource(data, true,
                         new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(
                                                            new CryptoPP::StringSink(digest), false)));
  return digest;
}

// None yields nullptr, and callers then send no encryption header.
const char* sse_header_value(ServerSideEncryption sse) {
  switch (sse) {
    case ServerSideEncryption::Aes256: return "AES256";
    case ServerSideEncryption::AwsKms: return "aws:kms";
    case ServerSideEncryption::None: break;
  }
  return nullptr;
}

bool throttling_code(const std::string& code) {
  static const std::set<std::string> kCodes = {
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException",
      "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
      "LimitExceededException", "RequestThrottled", "SlowDown", "EC2ThrottledException"};
  return kCodes.count(code) > 0;
}

bool transient_code(const std::string& code) {
  return code == "RequestTimeout" || code == "RequestTimeoutException" ||
         code == "PriorRequestNotComplete" || code == "InternalError";
}

// These statuses are retried whatever error code the body names.
bool retryable_status(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool retryable_transport(http::TransportError::Kind kind) {
  using Kind = http::TransportError::Kind;
  // Local file problems (Io), TLS and proxy refusals do not go away by asking again.
  return kind == Kind::Connect || kind == Kind::Timeout;
}

struct ErrorDocument {
  std::string code;
  std::string message;
  bool present = false;
};

// present stays false when the body is not loadable XML or its root is not Error. A missing Code
// or Message gives "" because pugixml's text().get() returns an empty string for absent nodes.
ErrorDocument parse_error_document(const std::string& body) {
  ErrorDocument error;
  pugi::xml_document doc;
  if (!load_answer(doc, body)) return error;
  auto root = doc.child("Error");
  if (!root) return error;
  error.present = true;
  error.code = root.child("Code").text().get();
  error.message = root.child("Message").text().get();
  return error;
}

// Supplies the error code when the answer names none: a bare 404 becomes "NotFound" and an
// unlisted 418 becomes "418".
std::string status_code_name(long status) {
  switch (status) {
    case 301: return "PermanentRedirect";
    case 400: return "BadRequest";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    default: return std::to_string(status);
  }
}

// Sleeps before the next attempt; a stop request ends the wait at once.
void back_off(const RetryPolicy& policy, int attempt) {
  // One generator per thread, seeded once, so concurrent back-offs share no state.
  thread_local std::mt19937_64 random{std::random_device{}()};
  // The ceiling is min(base * 2^(attempt-1), max). With the defaults of 1000 ms and 20000 ms,
  // attempt 1 gives 1000, attempt 3 gives 4000, and attempt 6 gives 32000, capped to 20000; the
  // actual wait is uniform below the ceiling.
  const double ceiling = std::min<double>(
      static_cast<double>(policy.base_delay.count()) * static_cast<double>(1ull << (attempt - 1)),
      static_cast<double>(policy.max_delay.count()));
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  utils::wait_for_stop(std::chrono::milliseconds(static_cast<long long>(jitter(random) * ceiling)));
}

// Buckets whose names can be a host name label under TLS: virtual-hosted addressing.
bool virtual_host_compatible(const std::string& bucket) {
  // Names of 3 to 63 characters of lowercase letters, digits and hyphens, beginning and ending
  // alphanumeric. "my-logs" qualifies; "my.logs" or "My_Logs" fail and are addressed path-style.
  static const std::regex kLabel("^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$");
  static const std::regex kAddress("^\\d+\\.\\d+\\.\\d+\\.\\d+$");
  return std::regex_match(bucket, kLabel) && !std::regex_match(bucket, kAddress);
}

// A request without body or headers yet.
Client::Call make_call(std::string operation, std::string method, std::string bucket,
                       std::optional<std::string> key, QueryParams query = {}) {
  Client::Call call;
  call.operation = std::move(operation);
  call.method = std::move(method);
  call.bucket = std::move(bucket);
  call.key = std::move(key);
  call.query = std::move(query);
  return call;
}

}  // namespace

bool valid_bucket_name(const std::string& bucket) {
  // Looser than the virtual-host rule: up to 255 letters, digits, ".", "-" or "_". Names that fail
  // here never reach the network.
  static const std::regex kName("^[a-zA-Z0-9.\\-_]{1,255}$");
  return std::regex_match(bucket, kName) && bucket != "." && bucket != "..";
}

// Splits on "/" and tests each segment for exact equality. "a/../b" and "./a" fail, while "a//b",
// "" and "a.b/c.." pass.
bool addressable_key(const std::string& key) {
  size_t start = 0;
  for (;;) {
    const size_t end = key.find('/', start);
    const std::string_view segment(key.data() + start, (end == std::string::npos ? key.size() : end) - start);
    if (segment == "." || segment == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// signo 0 means code asked for the stop. SIGINT and SIGTERM are named; other numbers read "another
// signal".
Stopped::Stopped(int signo)
    : std::runtime_error(signo == 0 ? std::string("Stopped on request")
                                    : fmt::format("Interrupted by signal {} ({})", signo,
                                                  signo == SIGINT    ? "SIGINT"
                                                  : signo == SIGTERM ? "SIGTERM"
                                                                     : "another signal")),
      signo_(signo) {}

// With no message, the status stands in: ("PutObject", 403, "Forbidden", "") reads "An error
// occurred (Forbidden) when calling the PutObject operation: 403".
ServiceError::ServiceError(std::string operation, long status, std::string code,
                           std::string message)
    : std::runtime_error(fmt::format("An error occurred ({}) when calling the {} operation: {}",
                                     code, operation, message.empty() ? std::to_string(status) : message)),
      operation_(std::move(operation)), status_(status), code_(std::move(code)),
      message_(std::move(message)) {}

// The initializers run in declaration order, so files_ is loaded from options_.env before region_
// resolves from it.
Client::Client(const std::optional<std::string>& region, ClientOptions options)
    : options_(std::move(options)), files_(load_shared_files(options_.env)),
      region_(resolve_region(region, options_.env, files_)),
      custom_endpoint_(resolve_custom_endpoint(options_.env, "AWS_ENDPOINT_URL_S3")),
      retry_budget_(kRetryBudget) {
  // Transfers in flight end when SIGINT or SIGTERM asks the process to stop.
  utils::install_stop_handlers();
  http::TransportSettings settings;
  settings.connect_timeout = options_.connect_timeout;
  settings.read_timeout = options_.read_timeout;
  // A private CA for the S3 endpoint, named the way every AWS client reads it.
  if (auto ca = options_.env("AWS_CA_BUNDLE"); ca && !ca->empty()) settings.tls.ca_bundle = *ca;
  else if (auto from_profile = files_.get("ca_bundle")) settings.tls.ca_bundle = *from_profile;
  // The transport exists before the credential cache, which is given a reference to it.
  transport_ = std::make_unique<http::Transport>(settings);
  CredentialChainOptions chain = options_.credential_chain;
  // A copy, so setting the region leaves options_ untouched.
  chain.region = region_;
  credentials_ = std::make_unique<CredentialCache>(options_.env, files_, *transport_, chain);
  kLog.debug(fmt::format("S3 client for region {}{}", region_,
                         custom_endpoint_ ? ", endpoint " + *custom_endpoint_ : ""));
}

// Members are destroyed in reverse declaration order, so credentials_ goes before the transport_
// it was given.
Client::~Client() = default;

// send writes bucket_regions_ after a redirect, so reads take the same mutex. A bucket never
// redirected uses the client's region.
std::string Client::region_for(const std::string& bucket) const {
  std::lock_guard lock(region_mutex_);
  auto found = bucket_regions_.find(bucket);
  return found == bucket_regions_.end() ? region_ : found->second;
}

std::string Client::object_url(const std::string& bucket,
                               const std::optional<std::string>& key) const {
  // nullopt addresses the bucket itself as "/".
  const std::string path = key ? "/" + uri_encode(*key, true) : "/";
  if (custom_endpoint_) return *custom_endpoint_ + "/" + uri_encode(bucket) + path;
  const std::string region = region_for(bucket);
  const std::string domain = service_domain(region);
  if (virtual_host_compatible(bucket))
    return fmt::format("https://{}.s3.{}.{}{}", bucket, region, domain, path);
  return fmt::format("https://s3.{}.{}/{}{}", region, domain, uri_encode(bucket), path);
}

http::Response Client::send(const Call& call) {
  // These checks throw with status 0 before any attempt, so they are never retried.
  if (!valid_bucket_name(call.bucket))
    throw ServiceError(call.operation, 0, "InvalidBucketName",
                       fmt::format("Invalid bucket name \"{}\": bucket names may only hold "
                                   "letters, digits, \".\", \"-\" and \"_\"",
                                   call.bucket));
  if (call.key && !addressable_key(*call.key))
    throw ServiceError(call.operation, 0, "InvalidObjectKey",
                       fmt::format("Object key \"{}\" has \".\" or \"..\" segments, which cannot "
                                   "be addressed in a URL",
                                   *call.key));
  // Limits each send to one region switch.
  bool redirected = false;
  for (int attempt = 1;; ++attempt) {
    // Checked before every attempt. Clean-up calls (abort_on_stop false) carry on after a stop.
    if (call.abort_on_stop && utils::stop_requested()) throw Stopped(utils::stop_signal());
    // Read on every attempt so a retry uses the cache's current credentials.
    const Credentials credentials = credentials_->get();
    // Read on every attempt so that after a redirect the URL and the signing scope both use the
    // learnt region.
    const std::string region = region_for(call.bucket);

    http::Request request;
    request.method = call.method;
    request.url = object_url(call.bucket, call.key);
    if (!call.query.empty()) request.url += "?" + canonical_query(call.query);
    // A fresh copy each attempt, so the headers added below do not pile up across retries.
    request.headers = call.headers;
    const bool streamed = !call.body_file.empty();
    // A body streamed from a file is not hashed here and is declared unsigned; an in-memory body
    // carries its SHA-256.
    request.headers.emplace_back("x-amz-content-sha256",
                                 streamed ? kUnsignedPayload : sha256_hex(call.body));
    if (!credentials.session_token.empty())
      request.headers.emplace_back("x-amz-security-token", credentials.session_token);
    request.body = call.body;
    request.body_file = call.body_file;
    request.body_offset = call.body_offset;
    request.body_length = call.body_length;
    request.response_file = call.response_file;
    // The scope names this attempt's region, so the signature follows a region switch.
    request.aws_sigv4 = "aws:amz:" + region + ":s3";
    request.aws_credentials = credentials.access_key_id + ":" + credentials.secret_access_key;
    request.abort_on_stop = call.abort_on_stop;
    // Only clean-up calls get a total time limit, 5 seconds.
    if (!call.abort_on_stop) request.total_timeout = kCleanUpTimeLimit;

    // Once a stop is requested, clean-up gets one attempt only.
    const bool can_retry = attempt < options_.retry.max_attempts && !utils::stop_requested();
    http::Response response;
    try {
      response = transport_->perform(request);
    } catch (const http::TransportError& e) {
      // A stop during the transfer is never retried.
      if (e.kind() == http::TransportError::Kind::Stopped) throw Stopped(utils::stop_signal());
      const int cost = e.kind() == http::TransportError::Kind::Timeout ? kTimeoutRetryCost : kRetryCost;
      // By && short-circuit, the budget is charged only when a retry is allowed and the failure is
      // retryable. fetch_sub returns the value before subtraction, so a budget of 7 cannot pay a
      // timeout's 10.
      if (can_retry && retryable_transport(e.kind()) && retry_budget_.fetch_sub(cost) >= cost) {
        kLog.debug(fmt::format("{} attempt {} failed ({}); retrying", call.operation, attempt,
                               e.what()));
        back_off(options_.retry, attempt);
        continue;
      }
      // Non-retryable kinds other than TLS get a short message. TLS failures and retryable
      // failures that ran out of attempts name the endpoint URL.
      if (!retryable_transport(e.kind()) && e.kind() != http::TransportError::Kind::Tls)
        throw ConnectionError(fmt::format("{} failed: {}", call.operation, e.what()));
      throw ConnectionError(fmt::format("Could not connect to the endpoint URL \"{}\" ({}): {}",
                                        object_url(call.bucket, call.key), call.operation,
                                        e.what()));
    }

    // CompleteMultipartUpload may answer 200 and still carry an error document.
    std::string error_body;
    const bool success_status = response.status >= 200 && response.status < 300;
    if (success_status && call.operation == "CompleteMultipartUpload" &&
        parse_error_document(response.body).present) {
      error_body = response.body;
    } else if (success_status) {
      // A success after retries returns kRetryCost to the budget; a first-try success adds 1 while
      // the budget is below 500.
      if (attempt > 1) retry_budget_.fetch_add(kRetryCost);
      else if (retry_budget_.load() < kRetryBudget) retry_budget_.fetch_add(1);
      return response;
    } else {
      // Error answers always arrive in the body, never in the response file.
      error_body = response.body;
    }

    // When there is no error document, or the document lacks a Code, the status name stands in,
    // e.g. "NotFound".
    ErrorDocument error = parse_error_document(error_body);
    if (!error.present) error.code = status_code_name(response.status);
    if (error.code.empty()) error.code = status_code_name(response.status);

    // A bucket in another region: S3 names it; ask there once (AWS endpoints only).
    auto bucket_region = response.header("x-amz-bucket-region");
    // Requires the first redirect only, AWS addressing, a region header that differs from the one
    // used, and status 301, 307 or 400. For example, a bucket in eu-west-1 asked in us-east-1
    // answers 301 naming eu-west-1, and the next pass is sent there.
    if (!redirected && !custom_endpoint_ && bucket_region && *bucket_region != region &&
        (response.status == 301 || response.status == 307 || response.status == 400)) {
      kLog.debug(fmt::format("Bucket {} is in region {}, not {}; sending there", call.bucket,
                             *bucket_region, region));
      {
        std::lock_guard lock(region_mutex_);
        bucket_regions_[call.bucket] = *bucket_region;
      }
      redirected = true;
      // With the loop's ++attempt, the re-sent request keeps the same attempt number, so the
      // switch uses none of max_attempts.
      --attempt;
      continue;
    }

    // Status or code can each make an answer retryable: a 400 with code "RequestTimeout" is
    // retried, a 403 "AccessDenied" is not.
    const bool retryable = retryable_status(response.status) || throttling_code(error.code) ||
                           transient_code(error.code);
    if (can_retry && retryable && retry_budget_.fetch_sub(kRetryCost) >= kRetryCost) {
      kLog.debug(fmt::format("{} attempt {} answered {} {}; retrying", call.operation, attempt,
                             response.status, error.code));
      back_off(options_.retry, attempt);
      continue;
    }
    // All other errors, and retryable ones once attempts or budget run out, end here.
    throw ServiceError(call.operation, response.status, error.code, error.message);
  }
}

void Client::put_object(const std::string& bucket, const std::string& key, const fs::path& file,
                        ServerSideEncryption sse) {
  Call call = make_call("PutObject", "PUT", bucket, key);
  if (auto value = sse_header_value(sse))
    call.headers.emplace_back("x-amz-server-side-encryption", value);
  // The whole file is streamed, so the payload goes unsigned.
  call.body_file = file;
  send(call);
}

std::string Client::create_multipart_upload(const std::string& bucket, const std::string& key,
                                            ServerSideEncryption sse) {
  // The "uploads" query key with an empty value starts a multipart upload.
  Call call = make_call("CreateMultipartUpload", "POST", bucket, key, {{"uploads", ""}});
  if (auto value = sse_header_value(sse))
    call.headers.emplace_back("x-amz-server-side-encryption", value);
  call.headers.emplace_back("Content-Type", "application/octet-stream");
  const auto response = send(call);
  pugi::xml_document doc;
  load_answer(doc, response.body);
  // A missing node gives "", so an answer without an UploadId is caught just below.
  std::string upload_id = doc.child("InitiateMultipartUploadResult").child("UploadId").text().get();
  if (upload_id.empty())
    throw ServiceError("CreateMultipartUpload", response.status, "InvalidResponse",
                       "the answer names no upload id");
  return upload_id;
}

std::string Client::upload_part(const std::string& bucket, const std::string& key,
                                const std::string& upload_id, int part_number, const fs::path& file,
                                std::uint64_t offset, std::uint64_t length) {
  // The part number and upload id travel in the query; offset and length pick the part's bytes out
  // of the file.
  Call call = make_call("UploadPart", "PUT", bucket, key, {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}});
  call.body_file = file;
  call.body_offset = offset;
  call.body_length = length;
  const auto response = send(call);
  // The ETag is returned as sent; the caller pairs it with part_number in a CompletedPart for the
  // completion call.
  auto etag = response.header("etag");
  if (!etag || etag->empty())
    throw ServiceError("UploadPart", response.status, "InvalidResponse",
                       fmt::format("part {} was stored without an ETag", part_number));
  return *etag;
}

void Client::complete_multipart_upload(const std::string& bucket, const std::string& key,
                                       const std::string& upload_id,
                                       const std::vector<CompletedPart>& parts) {
  pugi::xml_document doc;
  auto root = doc.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  // Parts are written in the order given; nothing here sorts them.
  for (const auto& part : parts) {
    auto node = root.append_child("Part");
    node.append_child("ETag").text().set(part.etag.c_str());
    node.append_child("PartNumber").text().set(part.part_number);
  }
  std::ostringstream body;
  // Compact XML without indentation or a declaration line.
  doc.save(body, "", pugi::format_raw | pugi::format_no_declaration);
  Call call = make_call("CompleteMultipartUpload", "POST", bucket, key, {{"uploadId", upload_id}});
  call.headers.emplace_back("Content-Type", "application/xml");
  call.body = body.str();
  const auto response = send(call);
  // Only a result document says the object was assembled; anything else is no success.
  pugi::xml_document answer;
  if (!load_answer(answer, response.body) || !answer.child("CompleteMultipartUploadResult"))
    throw ServiceError("CompleteMultipartUpload", response.status, "InvalidResponse",
                       "the answer is not a CompleteMultipartUploadResult document");
}

void Client::abort_multipart_upload(const std::string& bucket, const std::string& key,
                                    const std::string& upload_id) {
  Call call = make_call("AbortMultipartUpload", "DELETE", bucket, key, {{"uploadId", upload_id}});
  // Parts left behind cost storage until removed: send this after a stop request too.
  call.abort_on_stop = false;
  send(call);
}

ListPage Client::list_objects_v2(const std::string& bucket, const std::string& prefix,
                                 const std::optional<std::string>& continuation_token) {
  Call call = make_call("ListObjectsV2", "GET", bucket, std::nullopt, {{"list-type", "2"}, {"prefix", prefix}, {"encoding-type", "url"}});
  if (continuation_token) call.query.emplace_back("continuation-token", *continuation_token);
  const auto response = send(call);
  pugi::xml_document doc;
  if (!load_answer(doc, response.body))
    throw ServiceError("ListObjectsV2", response.status, "InvalidResponse",
                       "the listing is not an XML document of at most " +
                           std::to_string(kMaxAnswerDepth) + " levels");
  auto result = doc.child("ListBucketResult");
  if (!result)
    throw ServiceError("ListObjectsV2", response.status, "InvalidResponse",
                       "the answer holds no ListBucketResult");
  const bool url_encoded = std::string(result.child("EncodingType").text().get()) == "url";
  ListPage page;
  for (auto contents : result.children("Contents")) {
    std::string key = contents.child("Key").text().get();
    page.keys.push_back(url_encoded ? uri_decode(key) : key);
  }
  // A missing or empty token leaves next_continuation_token unset, which marks the last page.
  if (auto token = result.child("NextContinuationToken"); token && *token.text().get())
    page.next_continuation_token = token.text().get();
  return page;
}

void Client::get_object(const std::string& bucket, const std::string& key,
                        const fs::path& destination) {
  Call call = make_call("GetObject", "GET", bucket, key);
  // The transport writes the body to destination instead of response.body.
  call.response_file = destination;
  send(call);
}

List Client::get_bucket_encryption(const std::string& bucket) {
  const auto response =
      send(make_call("GetBucketEncryption", "GET", bucket, std::nullopt, {{"encryption", ""}}));
  pugi::xml_document doc;
  if (!load_answer(doc, response.body))
    throw ServiceError("GetBucketEncryption", response.status, "InvalidResponse",
                       "the answer is not an XML document of at most " +
                           std::to_string(kMaxAnswerDepth) + " levels");
  // Returns the Rules member of the configuration, or an empty List when there is none.
  Map members = xml_members(doc.child("ServerSideEncryptionConfiguration"));
  for (auto& [name, value] : members)
    if (name == "Rules") return std::get<List>(value.data);
  return {};
}

Map Client::get_bucket_lifecycle_configuration(const std::string& bucket) {
  const auto response = send(make_call("GetBucketLifecycleConfiguration", "GET", bucket, std::nullopt, {{"lifecycle", ""}}));
  pugi::xml_document doc;
  if (!load_answer(doc, response.body))
    throw ServiceError("GetBucketLifecycleConfiguration", response.status, "InvalidResponse",
                       "the answer is not an XML document of at most " +
                           std::to_string(kMaxAnswerDepth) + " levels");
  Map answer = xml_members(doc.child("LifecycleConfiguration"));
  // The minimum-size header is added as one more member next to the XML ones.
  if (auto minimum = response.header("x-amz-transition-default-minimum-object-size"))
    answer.emplace_back("TransitionDefaultMinimumObjectSize", Value{*minimum});
  return answer;
}

}  // namespace vela::storage::s3
