#pragma once
// The part of the Data Lake Storage Gen2 (DFS) REST protocol that uploads a file: create (or
// empty) it, append pieces at explicit positions, then flush the appended length to commit it.
// Nothing appended is visible until the flush, so an upload that breaks off never leaves
// half a file behind as the committed content.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/azure_blob/credentials.hpp"
#include "utils/http_transport.hpp"
#include "utils/logging.hpp"

namespace vela::storage::azure_blob {

// Full account endpoint (for example "http://127.0.0.1:10000/devstoreaccount1") used instead of
// "https://<account>.<suffix>": how emulators and local test servers are reached.
inline constexpr const char* DFS_ENDPOINT_VARIABLE = "AZURE_STORAGE_DFS_ENDPOINT";
inline constexpr const char* DFS_API_VERSION = "2021-06-08";

// "https://<account>.<url_suffix>", or the override variable when set. The account name must be
// a storage account name (3 to 24 lower-case letters and digits): it becomes part of a host name.
std::string account_endpoint(const std::string& account, const std::string& url_suffix);

struct DfsClientSettings {
  std::string account_url;
  bool verbose = false;  // log every request and response (no secrets)
  // Waits before each retry of a request that failed below HTTP or with 408, 429 or 5xx;
  // the number of entries is the number of retries.
  std::vector<std::chrono::milliseconds> retry_delays{std::chrono::milliseconds(800),
                                                      std::chrono::milliseconds(1600),
                                                      std::chrono::milliseconds(3200)};
};

class DataLakeFileClient {
 public:
  DataLakeFileClient(utils::http::Transport& transport, TokenCredential& credential,
                     const DfsClientSettings& settings, const std::string& file_system,
                     const std::string& path);

  void create();
  void append(std::string_view data, std::uint64_t position);
  void flush(std::uint64_t length);

  const std::string& url() const { return url_; }

 private:
  utils::http::Response send(const utils::http::Request& request, const char* what, long expected);
  utils::http::Response send_once(utils::http::Request request);

  utils::http::Transport& transport_;
  TokenCredential& credential_;
  bool verbose_;
  std::vector<std::chrono::milliseconds> retry_delays_;
  std::string url_;
  std::string display_name_;
};

}  // namespace vela::storage::azure_blob
