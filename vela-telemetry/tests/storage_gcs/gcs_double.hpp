#pragma once
// A loopback double of Cloud Storage for uploads: the JSON API's media and resumable uploads,
// the OAuth 2.0 token endpoint of service accounts (checks the JWT's RS256 signature against the
// key's public half with openssl) and the metadata server's token.
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testkit/loopback_http.hpp"

namespace gcs_test {

class GcsDouble {
 public:
  GcsDouble();
  std::string url() const { return http_.url(); }
  std::string token_uri() const { return url() + "/token"; }
  // "127.0.0.1:<port>", as STORAGE_EMULATOR_HOST and GCE_METADATA_HOST take it.
  std::string host() const { return "127.0.0.1:" + std::to_string(http_.port()); }

  void add_bucket(const std::string& name);
  // The service account the token endpoint knows: its e-mail and public key.
  void trust_service_account(const std::string& email, const std::filesystem::path& public_pem);
  // Accept requests without a token (an emulator does).
  bool anonymous = false;
  // Close the connection instead of taking chunk number `n` (1-based), `times` times in a row.
  void drop_chunk(int n, int times) { drop_chunk_ = n; drop_times_ = times; }
  // From chunk `n` (1-based) on, a broken session: it answers 308 but keeps none of the chunk
  // (the same range every time), or it takes the chunk and then reports fewer bytes than it had.
  enum class BrokenSession { keeps_nothing, goes_backwards };
  void break_session_at(int n, BrokenSession how) { broken_from_ = n; broken_how_ = how; }
  // Close the connection instead of answering any single-request (media) upload.
  std::atomic<bool> drop_media_uploads{false};

  std::optional<std::string> object(const std::string& bucket, const std::string& name) const;
  std::optional<std::string> content_type(const std::string& bucket, const std::string& name) const;
  std::vector<std::string> requests() const;  // "METHOD /path uploadType" in arrival order
  int token_requests() const { return token_requests_; }
  std::string last_error() const;

  static constexpr const char* kServiceAccountToken = "ya29.service-account-token";
  static constexpr const char* kMetadataToken = "ya29.metadata-token";

 private:
  void token(const httplib::Request& req, httplib::Response& res);
  void metadata(const httplib::Request& req, httplib::Response& res);
  void start_upload(const httplib::Request& req, httplib::Response& res);
  void put_chunk(const httplib::Request& req, httplib::Response& res);
  bool authorized(const httplib::Request& req, httplib::Response& res);
  void fail(httplib::Response& res, int status, const std::string& message);

  struct Session {
    std::string bucket, name, content_type, data;
    std::uint64_t total = 0;
  };
  struct Object {
    std::string data, content_type;
  };

  testkit::LoopbackHttpServer http_;
  mutable std::mutex mutex_;
  std::set<std::string> buckets_;
  std::map<std::string, Object> objects_;
  std::map<std::string, Session> sessions_;
  std::vector<std::string> requests_;
  std::string email_;
  std::filesystem::path public_pem_;
  std::string last_error_;
  std::atomic<int> token_requests_{0};
  int chunks_ = 0;
  int drop_chunk_ = 0;
  int drop_times_ = 0;
  int broken_from_ = 0;
  BrokenSession broken_how_ = BrokenSession::keeps_nothing;
  int next_session_ = 1;
};

// A service-account key file pointing at the double's token endpoint.
std::filesystem::path write_key_file(const std::filesystem::path& dir, const std::string& email,
                                     const std::filesystem::path& private_pem, const std::string& token_uri);

}  // namespace gcs_test
