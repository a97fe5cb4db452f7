#pragma once
// A cluster manager double: HTTPS on 127.0.0.1 with a self-signed certificate that openssl makes
// when the double starts. It answers 401 to any request without the expected basic credentials,
// records every request as it arrived (raw target, query pairs in order, headers), and serves
// the four operations the metrics daemon calls from scripted data, or a scripted fault.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/temp_dir.hpp"

namespace qmtest {

using Json = nlohmann::ordered_json;

struct RecordedRequest {
  std::string method;
  std::string path;    // as sent, percent-encoding kept
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::multimap<std::string, std::string> headers;
  bool authorized = false;

  std::string query_value(const std::string& name) const;
};

enum class Fault {
  unauthorized,    // 401 whatever the credentials
  server_error,    // 500
  garbage,         // 200 with a body that is not JSON
  truncated_json,  // 200 with JSON cut short
  mistyped_json,   // 200 with items of the wrong kind
  cut_mid_body,    // the connection closes half-way through the body
  never_answer,    // the request is held until the double stops
};

class QmDouble {
 public:
  // Certificate names: localhost, 127.0.0.1 and the extra DNS names given.
  QmDouble(std::string user, std::string password, std::vector<std::string> dns_names = {});
  ~QmDouble();

  int port() const { return port_; }
  std::filesystem::path certificate() const { return dir_.path() / "cert.pem"; }
  std::string base_url(const std::string& host = "127.0.0.1", const std::string& version = "v40") const;

  // Scripted answers. Clusters: the "items" list of /clusters. Services: the "items" of a
  // cluster's services. Metrics: service name -> "items" of its metric list. Time series: the
  // whole answer of /timeseries for a query text.
  void set_clusters(Json items);
  void set_services(Json items);
  void set_metric_lists(std::map<std::string, Json> lists);
  void set_time_series(std::function<Json(const std::string& query)> answer);
  // The next `count` requests whose path (below /api/<version>) starts with `prefix` fail so.
  void fail(const std::string& prefix, Fault fault, int count = 1);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path_part) const;
  // Waits until `count` requests whose path contains `path_part` arrived.
  bool wait_for_requests(const std::string& path_part, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  std::optional<Fault> take_fault(const std::string& path);

  testkit::TempDir dir_{"qm-double"};
  std::string expected_authorization_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;
  Json clusters_ = Json::array();
  Json services_ = Json::array();
  std::map<std::string, Json> metric_lists_;
  std::function<Json(const std::string&)> time_series_;
  std::vector<std::tuple<std::string, Fault, int>> faults_;
  bool stopping_ = false;
  std::condition_variable released_;
};

// Basic credentials as the manager would check them.
std::string basic_authorization(const std::string& user, const std::string& password);

}  // namespace qmtest
