#pragma once
// Loopback doubles of the Azure services the upload talks to: the DFS endpoint of a storage
// account (checks the bearer token and the create/append/flush protocol: positions, commit on
// flush) and the token endpoints (the authority's v2.0 token endpoint, the instance metadata
// endpoint), which check what the real ones check.
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testkit/env.hpp"
#include "testkit/loopback_http.hpp"

namespace azure_test {

inline const std::string kAccount = "velatestacct";

class DfsDouble {
 public:
  explicit DfsDouble(std::string accepted_token);
  // Account endpoint to put in AZURE_STORAGE_DFS_ENDPOINT.
  std::string account_url() const { return http_.url() + "/" + kAccount; }

  void add_file_system(const std::string& name);
  // Closes the connection instead of answering `times` appends, from the n-th one (1-based) on;
  // a dropped append stores nothing.
  void drop_appends(int n, int times) {
    drop_from_ = n;
    drop_times_ = times;
  }

  struct File {
    std::string committed;
    std::string pending;
    bool closed = false;
  };
  // Committed content of "<file system>/<path>", or nullopt when the file does not exist.
  std::optional<std::string> committed(const std::string& file_system, const std::string& path) const;
  std::vector<std::string> requests() const;  // "METHOD /path?query" in arrival order

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  testkit::LoopbackHttpServer http_;
  std::string token_;
  mutable std::mutex mutex_;
  std::set<std::string> file_systems_;
  std::map<std::string, File> files_;
  std::vector<std::string> requests_;
  int appends_ = 0;
  int drop_from_ = 0;
  int drop_times_ = 0;
};

// Authority and metadata endpoints on one loopback server.
class TokenDouble {
 public:
  TokenDouble();
  std::string url() const { return http_.url(); }

  // Authority: the service principal it knows and the token it hands out.
  std::string tenant = "test-tenant";
  std::string client_id = "11111111-2222-3333-4444-555555555555";
  std::string client_secret = "s3cr3t-value";
  std::string certificate_public_pem;  // checked with openssl when set
  std::string certificate_x5t;
  std::string federated_token;  // expected workload identity assertion
  std::string authority_token = "token-from-authority";
  // Metadata endpoint: its token, or "identity not found" when empty.
  std::string imds_token = "token-from-imds";

  int authority_requests() const { return authority_requests_; }
  int imds_requests() const { return imds_requests_; }
  std::string last_error() const;

 private:
  void authority(const httplib::Request& req, httplib::Response& res);
  void imds(const httplib::Request& req, httplib::Response& res);
  void fail(httplib::Response& res, int status, const std::string& error, const std::string& description);

  testkit::LoopbackHttpServer http_;
  std::atomic<int> authority_requests_{0};
  std::atomic<int> imds_requests_{0};
  mutable std::mutex mutex_;
  std::string last_error_;
};

// Unsets every variable the credential chain and the endpoint rules read, so the machine's own
// settings (and proxies) do not leak into a test.
void clear_azure_environment(testkit::ScopedEnv& env);

}  // namespace azure_test
