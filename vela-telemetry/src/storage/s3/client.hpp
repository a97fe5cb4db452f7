#pragma once
// A small S3 client on the program's HTTP transport: addressing (virtual-hosted on AWS, path-style
// on a custom endpoint), Signature Version 4, retries with jittered exponential back-off, and the
// service's error documents turned into exceptions.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/s3/config.hpp"
#include "storage/s3/credentials.hpp"
#include "storage/s3/document.hpp"
#include "storage/s3/uri.hpp"
#include "utils/http_transport.hpp"

namespace vela::storage::s3 {

// Retries as the AWS clients' standard mode: throttling answers, 5xx and broken connections are
// tried again after a random delay below base * 2^(attempt-1) (at most max_delay), up to
// max_attempts in all, while the shared retry budget lasts.
struct RetryPolicy {
  int max_attempts = 3;
  std::chrono::milliseconds base_delay{1000};
  std::chrono::milliseconds max_delay{20000};
};

struct ClientOptions {
  EnvLookup env = process_environment();
  RetryPolicy retry;
  // Managed upload: one PUT up to the threshold, parts of part_size above it, this many at once.
  std::uint64_t multipart_threshold = 8ull << 20;
  std::uint64_t part_size = 8ull << 20;
  int max_concurrency = 10;
  // Objects downloaded at once by pull.
  int download_concurrency = 10;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(60)};
  // Longest wait without a byte moving on an open connection; then the attempt fails (and may
  // be retried) instead of hanging on a server that stalled.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  CredentialChainOptions credential_chain;
};

// An error answer of the service ("NoSuchBucket", "AccessDenied", ...).
class ServiceError : public std::runtime_error {
 public:
  ServiceError(std::string operation, long status, std::string code, std::string message);
  const std::string& operation() const { return operation_; }
  long status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string operation_;
  long status_;
  std::string code_;
  std::string message_;
};

// No answer from the service at all (after the retries).
class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A process-wide stop request (SIGINT, SIGTERM) ended the call.
class Stopped : public std::runtime_error {
 public:
  explicit Stopped(int signo);
  // The signal that asked for the stop; 0 when code asked.
  int signo() const { return signo_; }

 private:
  int signo_;
};

enum class ServerSideEncryption { None, Aes256, AwsKms };

struct CompletedPart {
  int part_number;
  std::string etag;
};

struct ListPage {
  std::vector<std::string> keys;
  std::optional<std::string> next_continuation_token;
};

class Client {
 public:
  // region: explicit; nullopt uses the default chain (environment, config file, "us-east-1").
  explicit Client(const std::optional<std::string>& region, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& region() const { return region_; }
  const ClientOptions& options() const { return options_; }

  // Object operations; `length` bytes of `file` from `offset`.
  void put_object(const std::string& bucket, const std::string& key,
                  const std::filesystem::path& file, ServerSideEncryption sse);
  std::string create_multipart_upload(const std::string& bucket, const std::string& key,
                                      ServerSideEncryption sse);
  std::string upload_part(const std::string& bucket, const std::string& key,
                          const std::string& upload_id, int part_number,
                          const std::filesystem::path& file, std::uint64_t offset,
                          std::uint64_t length);
  void complete_multipart_upload(const std::string& bucket, const std::string& key,
                                 const std::string& upload_id,
                                 const std::vector<CompletedPart>& parts);
  void abort_multipart_upload(const std::string& bucket, const std::string& key,
                              const std::string& upload_id);
  ListPage list_objects_v2(const std::string& bucket, const std::string& prefix,
                           const std::optional<std::string>& continuation_token);
  // Writes the object to `destination`, replacing it only when the whole object arrived.
  void get_object(const std::string& bucket, const std::string& key,
                  const std::filesystem::path& destination);

  // Bucket reports as generic maps.
  List get_bucket_encryption(const std::string& bucket);
  Map get_bucket_lifecycle_configuration(const std::string& bucket);

  // One request as the operations above build it.
  struct Call {
    std::string operation;  // for error texts: "PutObject", "ListObjectsV2", ...
    std::string method = "GET";
    std::string bucket;
    std::optional<std::string> key;  // nullopt: the bucket itself
    QueryParams query;
    utils::http::Headers headers;
    std::string body;
    std::filesystem::path body_file;
    std::uint64_t body_offset = 0;
    std::optional<std::uint64_t> body_length;
    std::filesystem::path response_file;
    // False for clean-up after a stop request (aborting a multipart upload): such a call is
    // still sent, within a short time limit, instead of being cut off by the stop itself.
    bool abort_on_stop = true;
  };
  // Sends with signing and retries; returns a 2xx answer or throws ServiceError, ConnectionError,
  // CredentialsError or Stopped.
  utils::http::Response send(const Call& call);

  // Where a request for this bucket and key goes (no query).
  std::string object_url(const std::string& bucket, const std::optional<std::string>& key) const;

 private:
  std::string region_for(const std::string& bucket) const;
  std::optional<utils::http::Response> attempt(const Call& call, int attempt_number,
                                               std::string& failure);

  ClientOptions options_;
  SharedFiles files_;
  std::string region_;
  std::optional<std::string> custom_endpoint_;
  std::unique_ptr<utils::http::Transport> transport_;
  std::unique_ptr<CredentialCache> credentials_;
  mutable std::mutex region_mutex_;
  std::map<std::string, std::string> bucket_regions_;  // learnt from redirects
  std::atomic<int> retry_budget_;
};

// The bucket-name check the AWS clients make before sending anything.
bool valid_bucket_name(const std::string& bucket);

// False for keys with "." or ".." segments ("a/../b"): URL parsing folds such segments away, so
// a request would reach another object than the one named.
bool addressable_key(const std::string& key);

}  // namespace vela::storage::s3
