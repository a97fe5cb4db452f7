/*
 * Runs a loopback HTTPS server standing in for the cluster manager, with a self-signed certificate
 * made by openssl and serving every GET on a background thread. handle records each request (raw
 * path, decoded query pairs, headers, whether Authorization matched) under mutex_, and signals
 * arrived_ for wait_for_requests. After that it answers 401 for wrong credentials, applies the
 * first queued fault whose prefix matches, or serves the canned JSON given to the setters. The
 * destructor releases handlers held by never_answer before stopping the server.
 */
#include "qm_double.hpp"

#include <stdexcept>

#include "testkit/process.hpp"

namespace qmtest {
namespace {

// Encodes three bytes at a time into four alphabet characters. One leftover byte gives two
// characters plus "==", and two leftover bytes give three plus "=".
std::string base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// Turns '+' into a space and "%XX" into one byte. A '%' without two characters after it is kept
// literally.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += s[i];
  }
  return out;
}

// Splits the text after the first '?' on '&', skipping empty pieces such as the one in "a=1&&b=2".
// A name without '=' gets an empty value, and order and repeated names are kept.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    auto amp = rest.find('&', pos);
    std::string pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      out.emplace_back(percent_decode(pair.substr(0, eq)),
                       eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace

std::string basic_authorization(const std::string& user, const std::string& password) {
  return "Basic " + base64(user + ":" + password);
}

// Returns the first value for the name, or an empty string when the name is absent.
std::string RecordedRequest::query_value(const std::string& name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return {};
}

QmDouble::QmDouble(std::string user, std::string password, std::vector<std::string> dns_names)
    : expected_authorization_(basic_authorization(user, password)) {
  std::string names = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  for (const auto& n : dns_names) names += ",DNS:" + n;
  auto r = testkit::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-nodes", "-keyout", (dir_.path() / "key.pem").string(), "-out", certificate().string(),
                         "-subj", "/CN=cluster manager double", "-days", "2", "-addext", names});
  if (r.exit_code != 0) throw std::runtime_error("openssl req failed: " + r.err);
  server_ = std::make_unique<httplib::SSLServer>(certificate().c_str(), (dir_.path() / "key.pem").c_str());
  if (!server_->is_valid()) throw std::runtime_error("the TLS server could not load its certificate");
  server_->set_keep_alive_timeout(1);
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  // Binding before the thread starts makes port_ known to base_url at once. The spin below keeps
  // the constructor from returning before the server is listening.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

// stopping_ is set under the lock and released_ notified so any handler parked by never_answer
// returns 503. Without this, stop() and join could wait on it forever.
QmDouble::~QmDouble() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string QmDouble::base_url(const std::string& host, const std::string& version) const {
  return "https://" + host + ":" + std::to_string(port_) + "/api/" + version;
}

void QmDouble::set_clusters(Json items) {
  std::lock_guard lock(mutex_);
  clusters_ = std::move(items);
}
void QmDouble::set_services(Json items) {
  std::lock_guard lock(mutex_);
  services_ = std::move(items);
}
void QmDouble::set_metric_lists(std::map<std::string, Json> lists) {
  std::lock_guard lock(mutex_);
  metric_lists_ = std::move(lists);
}
void QmDouble::set_time_series(std::function<Json(const std::string&)> answer) {
  std::lock_guard lock(mutex_);
  time_series_ = std::move(answer);
}
// Faults are kept in the order added. A matching entry whose count has reached zero stays in the
// list but is skipped.
void QmDouble::fail(const std::string& prefix, Fault fault, int count) {
  std::lock_guard lock(mutex_);
  faults_.emplace_back(prefix, fault, count);
}

std::vector<RecordedRequest> QmDouble::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> QmDouble::requests_to(const std::string& path_part) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.path.find(path_part) != std::string::npos) out.push_back(r);
  return out;
}

// Re-counts matching requests each time handle notifies arrived_. It returns false if the timeout
// passes first.
bool QmDouble::wait_for_requests(const std::string& path_part, std::size_t count,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : requests_)
      if (r.path.find(path_part) != std::string::npos) ++n;
    return n >= count;
  });
}

// Called from handle with mutex_ held. It uses the first entry whose prefix starts the path and
// still has a count left, using up one of that count.
std::optional<Fault> QmDouble::take_fault(const std::string& path) {
  for (auto& [prefix, fault, count] : faults_) {
    if (count > 0 && path.rfind(prefix, 0) == 0) {
      --count;
      return fault;
    }
  }
  return std::nullopt;
}

void QmDouble::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record;
  record.method = req.method;
  record.path = req.target.substr(0, req.target.find('?'));
  record.query = query_pairs(req.target);
  for (const auto& [k, v] : req.headers) record.headers.emplace(k, v);
  record.authorized = req.get_header_value("Authorization") == expected_authorization_;

  // The lock is held for the rest of the handler, covering the canned data and the fault list. The
  // never_answer wait releases it while waiting.
  std::unique_lock lock(mutex_);
  requests_.push_back(record);
  arrived_.notify_all();
  if (!record.authorized) {
    res.status = 401;
    res.set_content(R"({"message": "Bad credentials"})", "application/json");
    return;
  }
  // Below /api/<version>.
  std::string path = record.path;
  // Cuts "/api/<version>" by finding the next slash after position 5, so "/api/v40/clusters"
  // becomes "/clusters".
  if (path.rfind("/api/", 0) == 0) path = path.substr(path.find('/', 5));
  if (auto fault = take_fault(path)) {
    switch (*fault) {
      case Fault::unauthorized: res.status = 401; return;
      case Fault::server_error:
        res.status = 500;
        res.set_content("internal error", "text/plain");
        return;
      case Fault::garbage: res.set_content("<html>not json</html>", "text/html"); return;
      case Fault::truncated_json: res.set_content(R"({"items": [{"name": "clu)", "application/json"); return;
      case Fault::mistyped_json: res.set_content(R"({"items": {"name": 5}})", "application/json"); return;
      // Declares 100000 bytes, writes 50000 starting with '{', then fails on the next call so the
      // connection ends short.
      case Fault::cut_mid_body:
        res.set_content_provider(100000, "application/json", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset > 0) return false;  // close the connection half-way
          std::string half(50000, ' ');
          half[0] = '{';
          sink.write(half.data(), half.size());
          return true;
        });
        return;
      case Fault::never_answer:
        released_.wait(lock, [&] { return stopping_; });
        res.status = 503;
        return;
    }
  }
  Json answer;
  if (path == "/clusters") {
    answer = {{"items", clusters_}};
  } else if (path.find("/metrics") != std::string::npos) {
    std::string service = percent_decode(path.substr(0, path.rfind("/metrics")));
    service = service.substr(service.rfind('/') + 1);
    auto it = metric_lists_.find(service);
    answer = {{"items", it == metric_lists_.end() ? Json::array() : it->second}};
  } else if (path.find("/services") != std::string::npos) {
    answer = {{"items", services_}};
  } else if (path == "/timeseries") {
    // The answer function receives the decoded "query" value; with none set, the items list is
    // empty.
    answer = time_series_ ? time_series_(record.query_value("query")) : Json{{"items", Json::array()}};
  } else {
    res.status = 404;
    return;
  }
  res.set_content(answer.dump(), "application/json");
}

}  // namespace qmtest
