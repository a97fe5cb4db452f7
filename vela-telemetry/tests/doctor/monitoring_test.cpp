#include "doctor/monitoring.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "testkit/background_process.hpp"
#include "testkit/loopback_http.hpp"
#include "testkit/net.hpp"
#include "testkit/process.hpp"
#include "testkit/program_double.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/tinyproxy.hpp"
#include "utils/exit_request.hpp"
#include "utils/process_env.hpp"
#include "utils/text_format.hpp"

namespace vela::doctor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr auto kShortLimit = 1500ms;

// Prometheus text with `samples` sample lines after HELP/TYPE comments.
std::string exposition(int samples, const std::string& prefix = "node_load") {
  std::string text = "# HELP " + prefix + " Load.\n# TYPE " + prefix + " gauge\n";
  for (int i = 0; i < samples; ++i) text += prefix + std::to_string(i) + "{cpu=\"" + std::to_string(i) + "\"} 0.5\n";
  return text;
}


std::string basic(const std::string& user_password) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int value = 0, bits = -6;
  for (unsigned char c : user_password) {
    value = (value << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(alphabet[(value >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(alphabet[((value << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return "Basic " + out;
}

// A listener that never accepts: connections complete in the kernel and are never answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string captured(const std::function<void()>& run) {
  testing::internal::CaptureStdout();
  try {
    run();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

TEST(MonitoringScrape, MoreThanFiveSampleLinesAnswerdWith200IsOk) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"five samples", 200, exposition(5), false},
      {"six samples", 200, exposition(6), true},
      {"six samples, no final line feed", 200, exposition(6).substr(0, exposition(6).size() - 1), true},
      {"comments and blank lines are no samples", 200, exposition(5) + "\n\n# more\n", false},
      {"CRLF lines", 200, "a 1\r\nb 1\r\nc 1\r\nd 1\r\ne 1\r\nf 1\r\n", true},
      {"refused", 401, exposition(10), false},
      {"server error", 500, exposition(10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::RecordingHttpServer exporter(c.status, c.body);
    RequestedMetrics metrics(std::nullopt);
    ScrapeJob job{.target = "node:" + std::to_string(exporter.port())};
    EXPECT_EQ(test_metrics_endpoint(job, metrics, kShortLimit), c.ok);
    ASSERT_EQ(exporter.seen().size(), 1u);
    EXPECT_EQ(exporter.seen()[0].first, "/metrics");
  }
}

TEST(MonitoringScrape, MetricNamesMatchSampleLineStarts) {
  testkit::RecordingHttpServer exporter(200, "# node_commented 1\n" + exposition(6) + "process_cpu_seconds_total 3\n");
  RequestedMetrics metrics("node_load3,process_cpu,node_commented,,load,process_cpu");
  ScrapeJob job{.target = "127.0.0.1:" + std::to_string(exporter.port())};
  ASSERT_TRUE(test_metrics_endpoint(job, metrics, kShortLimit));
  const std::vector<std::pair<std::string, bool>> expected = {
      {"node_load3", true}, {"process_cpu", true}, {"node_commented", false}, {"load", false}};
  EXPECT_EQ(metrics.names(), expected);
}

TEST(MonitoringScrape, TargetsThatAreNoLocalPortAreNotScraped) {
  testkit::RecordingHttpServer exporter(200, exposition(10));
  const std::string port = std::to_string(exporter.port());
  struct Case {
    std::string target, scheme;
  };
  // "x:1@127.0.0.1:<port>" would put the credentials on another host's request.
  for (const Case& c : std::vector<Case>{{"no-port", "http"},
                                         {"x:" + port + "@127.0.0.1:" + port, "http"},
                                         {"x:" + port + "/../", "http"},
                                         {"x:99999", "http"},
                                         {"x:" + port, "ftp"}}) {
    SCOPED_TRACE(c.target + " " + c.scheme);
    RequestedMetrics metrics(std::nullopt);
    EXPECT_FALSE(test_metrics_endpoint({.target = c.target, .scheme = c.scheme, .user = "u", .password = "p"},
                                       metrics, kShortLimit));
  }
  EXPECT_TRUE(exporter.seen().empty());
}

// An exporter that never ends its body (lines, or one line without end) costs bounded memory and
// ends at the time limit as a failed scrape.
TEST(MonitoringScrape, EndlessBodyIsStreamedWithinBoundedMemory) {
  for (const bool one_line : {false, true}) {
    SCOPED_TRACE(one_line ? "one endless line" : "endless lines");
    std::atomic<std::uint64_t> sent{0};
    testkit::LoopbackHttpServer server;
    server.server().Get("/metrics", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
        const std::string block = one_line ? std::string(1 << 16, 'x') : exposition(1000);
        if (!sink.write(block.data(), block.size())) return false;
        sent += block.size();
        return true;
      });
    });
    server.start();
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    RequestedMetrics metrics("node_load9");
    EXPECT_FALSE(test_metrics_endpoint({.target = "x:" + std::to_string(server.port())}, metrics, 2s));
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_GT(sent.load(), 100u << 20) << "the double sent too little to tell";
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB of peak memory grew";
    EXPECT_EQ(metrics.names()[0].second, !one_line);
  }
}

TEST(MonitoringRequestSigner, CountsStatusLabelledCountersWithWholeValues) {
  const std::string body =
      "# HELP signer_requests_total Requests.\n"
      "signer_requests_total{status_code=\"200\"} 40\n"
      "signer_requests_total{method=\"POST\",status_code=\"302\"} 2\n"
      "signer_requests_total{status_code=\"404\"} 3\n"
      "signer_requests_total{status_code=\"503\"} 1\n"
      "signer_requests_total{status_code=\"200\"} 1.5\n"
      "signer_requests_total{status_code=\"500\"} 7 1700000000000\n"
      "signer_requests_total{status_code=\"200\"}\n"
      "signer_requests_total{status_code=\"100\"} 9\n"
      "signer_requests_total{status_code=\"201\"} 99999999999999999999999\n"
      "signer_requests_total{status_code=\"200\"} 5\r\n";
  struct Case {
    int status;
    RequestSignerMetrics expected;
  };
  for (const Case& c : std::vector<Case>{{200, {"OK", 47, 4}},
                                         {401, {"OK", 47, 4}},
                                         {403, {"NOK", -1, -1}},
                                         {499, {"NOK", -1, -1}},
                                         {500, {"NOK", -1, -1}}}) {
    SCOPED_TRACE(c.status);
    testkit::RecordingHttpServer signer(c.status, body);
    const auto got = get_request_signer_metrics("http://127.0.0.1:" + std::to_string(signer.port()) + "/metrics",
                                                "vela", "pa:ss", kShortLimit);
    EXPECT_EQ(got.status, c.expected.status);
    EXPECT_EQ(got.success_count, c.expected.success_count);
    EXPECT_EQ(got.error_count, c.expected.error_count);
    ASSERT_EQ(signer.seen().size(), 1u);
    EXPECT_EQ(signer.seen()[0].second, basic("vela:pa:ss"));
  }
  EXPECT_EQ(get_request_signer_metrics(testkit::ClosedPort().url() + "/metrics", std::nullopt, std::nullopt).status,
            "NOK");
}

TEST(MonitoringRemoteEndpoint, StatusesAndFailures) {
  fixtures::CleanEnvironment clean;
  struct Case {
    std::string name;
    std::function<std::string()> url;
    nlohmann::ordered_json code;
    std::string status;
  };
  std::vector<std::unique_ptr<testkit::RecordingHttpServer>> servers;
  auto answering = [&](int status) {
    return [&servers, status] {
      servers.push_back(std::make_unique<testkit::RecordingHttpServer>(status, "body"));
      return "http://127.0.0.1:" + std::to_string(servers.back()->port());
    };
  };
  SilentListener silent;
  fixtures::FullListener full;
  fixtures::DroppingServer dropping;
  testkit::ClosedPort closed;
  const std::vector<Case> cases = {
      {"200", answering(200), 200, "OK"},
      {"401", answering(401), 401, "OK"},
      {"404", answering(404), 404, "OK"},
      {"498", answering(498), 498, "OK"},
      {"403", answering(403), 403, "NOK"},
      {"499", answering(499), 499, "NOK"},
      {"500", answering(500), 500, "NOK"},
      {"silent", [&] { return "http://127.0.0.1:" + std::to_string(silent.port()); }, "UNKNOWN (Timeout)", "NOK"},
      {"connect time-out", [&] { return "http://127.0.0.1:" + std::to_string(full.port()); }, "UNKNOWN (Timeout)", "NOK"},
      {"closed port", [&] { return closed.url(); }, "UNKNOWN (Connection Error)", "NOK"},
      {"no HTTP answer", [&] { return "http://127.0.0.1:" + std::to_string(dropping.port()); }, "UNKNOWN (Http Error)", "NOK"},
      {"not a URL", [] { return "https://"; }, "UNKNOWN (Request Error)", "NOK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const auto check = remote_metrics_health_check(c.url(), "", "", 1s);
    EXPECT_EQ(check.code, c.code);
    EXPECT_EQ(check.status, c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
}

// The proxy of the request signer's configuration carries the check, and the variables it set
// are blank afterwards; a no-proxy entry keeps the check off the proxy.
TEST(MonitoringRemoteEndpoint, ProxyVariablesAreSetForTheCheckAndBlankedAfterwards) {
  fixtures::CleanEnvironment clean;
  const auto& pki = fixtures::test_pki();
  utils::process_env::set_ca_bundle(pki.ca_cert.string());
  fixtures::Server endpoint(pki, false);
  endpoint.http().Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  endpoint.start();
  testkit::Tinyproxy proxy;
  const std::string url = "https://127.0.0.1:" + std::to_string(endpoint.port());

  auto through = remote_metrics_health_check(url, proxy.url(), "", kShortLimit);
  EXPECT_EQ(through.code, 404);
  EXPECT_EQ(proxy.requests_seen(), 1);
  for (const char* name : {"HTTPS_PROXY", "https_proxy"}) EXPECT_EQ(utils::process_env::get(name), "") << name;
  for (const char* name : {"NO_PROXY", "no_proxy"}) EXPECT_EQ(utils::process_env::get(name), std::nullopt) << name;

  auto bypassed = remote_metrics_health_check(url, proxy.url(), "127.0.0.1", kShortLimit);
  EXPECT_EQ(bypassed.code, 404);
  EXPECT_EQ(proxy.requests_seen(), 1);
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
    EXPECT_EQ(utils::process_env::get(name), "") << name;
}

TEST(MonitoringTargets, OnlyLoopbackHostsAreLocal) {
  struct Case {
    std::string url;
    bool local;
  };
  for (const Case& c : std::vector<Case>{{"http://localhost:8428/api/v1/write", true},
                                         {"https://LOCALHOST/write", true},
                                         {"http://127.0.0.1:1/", true},
                                         {"http://127.200.3.4/", true},
                                         {"http://[::1]:8428/write", true},
                                         {"https://localhost.example.com/api/v1/write", false},
                                         {"https://example.com/localhost", false},
                                         {"http://localhost@203.0.113.9/", false},
                                         {"http://128.0.0.1/", false},
                                         {"localhost:8428/write", false}}) {
    EXPECT_EQ(is_local_url(c.url), c.local) << c.url;
  }
}

TEST(MonitoringTargets, RemoteUrlPrecedenceAndRequestSignerCredentials) {
  testkit::TempDir dir("monitoring-targets");
  testkit::write_file(dir / "password", "s3c\nret\n");
  const json prometheus_local = {
      {"scrape_configs", json::array()},
      {"remote_write", {{{"url", "http://localhost:8087/api/v1/write"},
                         {"basic_auth", {{"username", "vela"}, {"password_file", (dir / "password").string()}}}}}}};
  json prometheus_remote = prometheus_local;
  prometheus_remote["remote_write"].push_back({{"url", "https://localhost.example.com/api/v1/write"},
                                               {"basic_auth", {{"username", "x"}}}});
  const json signer = {{"endpoint", "https://signer-endpoint.example/ingest"},
                       {"proxy", {{"https_proxy", "http://proxy:3128"}, {"no_proxy", ""}}}};
  struct Case {
    std::string name;
    json prometheus, signer;
    std::optional<std::string> option;
    std::optional<std::string> remote_url;
  };
  const std::vector<Case> cases = {
      {"nothing", nullptr, nullptr, std::nullopt, std::nullopt},
      {"option alone", nullptr, nullptr, "remote.example/a/b", "https://remote.example"},
      {"signer endpoint", nullptr, signer, std::nullopt, "https://signer-endpoint.example"},
      {"option over signer", nullptr, signer, "http://opt.example:9/x", "http://opt.example:9"},
      {"local remote write keeps the signer endpoint", prometheus_local, signer, std::nullopt,
       "https://signer-endpoint.example"},
      {"remote write over option and signer", prometheus_remote, signer, "http://opt.example",
       "https://localhost.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = monitoring_targets(c.prometheus, c.signer, c.option);
    EXPECT_EQ(t.remote_url, c.remote_url);
  }
  const auto t = monitoring_targets(prometheus_remote, signer, std::nullopt);
  EXPECT_TRUE(t.monitoring_configured);
  EXPECT_TRUE(t.uses_request_signer);
  EXPECT_EQ(t.request_signer_metrics_url, "http://localhost:8087/metrics");
  EXPECT_EQ(t.request_signer_user, "vela");
  EXPECT_EQ(t.request_signer_password, "s3cret");
  EXPECT_EQ(t.remote_proxy_url, "http://proxy:3128");
  EXPECT_EQ(t.remote_no_proxy, "");
}

TEST(MonitoringTargets, MistypedConfigurationNamesTheKeyNotTheValue) {
  struct Case {
    json prometheus;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"scrape_configs", {{"job_name", "x"}}}, {"remote_write", json::array()}},
       "\"scrape_configs\" must be a list, got object"},
      {{{"scrape_configs", json::array({"node_exporter"})}, {"remote_write", json::array()}},
       "\"scrape_configs[0]\" must be a mapping, got string"},
      {{{"scrape_configs", {{{"job_name", "node_exporter"}, {"basic_auth", {{"username", "u"}, {"password", 1234567}}}}}},
        {"remote_write", json::array()}},
       "\"scrape_configs[0].basic_auth.password\" must be a text (quote it), got number"},
      {{{"scrape_configs", {{{"job_name", "node_exporter"}, {"static_configs", {{{"targets", 9100}}}}}}},
        {"remote_write", json::array()}},
       "\"scrape_configs[0].static_configs[0].targets\" must be a text or a list of texts, got number"},
      {{{"scrape_configs", json::array()}, {"remote_write", {{{"url", "http://localhost/"}, {"basic_auth", "vela"}}}}},
       "\"remote_write[0].basic_auth\" must be a mapping, got string"},
  };
  for (const auto& c : cases) {
    try {
      monitoring_targets(c.prometheus, nullptr, std::nullopt);
      ADD_FAILURE() << "accepted " << c.prometheus;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      EXPECT_THAT(e.what(), Not(HasSubstr("1234567")));
    }
  }
}

// A node with every part: two exporters, the request signer behind a local remote write URL,
// the remote endpoint from the signer's configuration, systemd.
class MonitoringStatus : public ::testing::Test {
 protected:
  testkit::TempDir dir{"monitoring-status"};
  testkit::RecordingHttpServer node{200, exposition(8) + "node_cpu_seconds_total{cpu=\"0\"} 12\n"};
  testkit::RecordingHttpServer vara{200, exposition(3, "vara_health")};
  testkit::RecordingHttpServer signer{200, "signer_requests_total{status_code=\"200\"} 12\nsigner_requests_total{status_code=\"500\"} 2\n"};
  testkit::RecordingHttpServer remote{401, ""};
  testkit::ProgramDouble systemctl{dir / "bin", "systemctl"};
  fixtures::CleanEnvironment clean;

  void SetUp() override {
    systemctl.on({"is-active", "--quiet", "vela-blackbox-exporter"}, {.exit_status = 3}).otherwise({.exit_status = 0});
    testkit::write_file(dir / "signer-password", "signer-secret\n");
    write_prometheus(fmt::format(R"(global:
  scrape_interval: 30s
scrape_configs:
  - job_name: node_exporter
    scheme: http
    basic_auth: {{username: node, password: "node-secret"}}
    static_configs:
      - targets: ['localhost:{}']
  - job_name: vara_health
    static_configs:
      - targets: 'localhost:{}'
  - job_name: other
remote_write:
  - url: http://localhost:{}/api/v1/write
    basic_auth:
      username: vela
      password_file: {}
)",
                                 node.port(), vara.port(), signer.port(), (dir / "signer-password").string()));
    testkit::write_file(dir / "signer.yaml", fmt::format("endpoint: http://127.0.0.1:{}/ingest\n", remote.port()));
  }
  void write_prometheus(const std::string& text) { testkit::write_file(dir / "prometheus.yml", text); }

  void check(const std::string& format, const std::optional<std::string>& remote_write_url = std::nullopt) {
    monitoring_status({.metrics = "node_cpu,vara_health,absent_metric",
                       .format = format,
                       .config = (dir / "prometheus.yml").string(),
                       .request_signer_config = (dir / "signer.yaml").string(),
                       .remote_write_url = remote_write_url},
                      {.systemctl = systemctl.path(), .request_limit = kShortLimit});
  }
  std::string run(const std::string& format, const std::optional<std::string>& remote_write_url = std::nullopt) {
    return captured([&] { check(format, remote_write_url); });
  }
};

TEST_F(MonitoringStatus, JsonReportOfEveryPart) {
  const std::string out = run("json");
  const json document = json::parse(out);
  // Pretty and sorted at every level: the same text as a sorted re-dump.
  EXPECT_EQ(out, document.dump(2) + "\n");
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(remote.port());
  EXPECT_EQ(document, json::parse(R"({
    "scrapping": {"node-exporter": "OK", "vara-exporter": "NOK"},
    "metrics": {"node_cpu": "OK", "vara_health": "OK", "absent_metric": "NOK"},
    "services": {"vela-prometheus": "OK", "vela-node-exporter": "OK", "vela-blackbox-exporter": "NOK",
                 "vela-request-signer": "OK"},
    "endpoint": {"url": ")" + endpoint + R"(", "proxy": "No", "code": 401, "status": "OK"},
    "request-signer": {"success_count": 12, "error_count": 2, "status": "OK"}})"));

  EXPECT_EQ(node.seen(), (std::vector<std::pair<std::string, std::string>>{{"/metrics", basic("node:node-secret")}}));
  EXPECT_EQ(vara.seen(), (std::vector<std::pair<std::string, std::string>>{{"/metrics", ""}}));
  EXPECT_EQ(signer.seen(), (std::vector<std::pair<std::string, std::string>>{{"/metrics", basic("vela:signer-secret")}}));
  EXPECT_EQ(remote.seen(), (std::vector<std::pair<std::string, std::string>>{{"/", ""}}));
  std::vector<std::vector<std::string>> argv;
  for (const auto& call : systemctl.calls()) argv.emplace_back(call.argv.begin() + 1, call.argv.end());
  EXPECT_EQ(argv, (std::vector<std::vector<std::string>>{{"is-active", "--quiet", "vela-prometheus"},
                                                         {"is-active", "--quiet", "vela-node-exporter"},
                                                         {"is-active", "--quiet", "vela-blackbox-exporter"},
                                                         {"is-active", "--quiet", "vela-request-signer"}}));
}

TEST_F(MonitoringStatus, TablesInOrderWithColouredWords) {
  const std::string ok = utils::success_message("[OK]"), nok = utils::fail_message("[NOK]");
  const std::string out = run("table", "http://127.0.0.1:" + std::to_string(remote.port()) + "/x");
  const std::string expected =
      "Scrapping tests:\n" + utils::format_table({{"Node exporter", ok}, {"VARA exporter", nok}}, {}) + "\n" +
      "Metric patterns found:\n" +
      utils::format_table({{"node_cpu", ok}, {"vara_health", ok}, {"absent_metric", nok}}, {}) + "\n" +
      "Service states:\n" +
      utils::format_table({{"vela-prometheus", ok}, {"vela-node-exporter", ok}, {"vela-blackbox-exporter", nok},
                           {"vela-request-signer", ok}}, {}) + "\n" +
      "Endpoint details:\n" +
      utils::format_table({{"url", "http://127.0.0.1:" + std::to_string(remote.port())}, {"proxy", "No"},
                           {"code", 401}, {"status", ok}}, {}) + "\n" +
      "Request signer details:\n" + utils::format_table({{"Successful", 12}, {"Failed", 2}, {"Status", ok}}, {}) + "\n";
  EXPECT_EQ(out, expected);
  EXPECT_THAT(out, Not(HasSubstr("secret")));
}

TEST_F(MonitoringStatus, StoppedRequestSignerIsNotAsked) {
  systemctl.on({"is-active", "--quiet", "vela-request-signer"}, {.exit_status = 3});
  const json document = json::parse(run("json"));
  EXPECT_EQ(document.at("request-signer"), json({{"status", "NOK"}}));
  EXPECT_TRUE(signer.seen().empty());
}

TEST_F(MonitoringStatus, WithoutRemoteWriteOnlyJsonGoesOn) {
  write_prometheus("scrape_configs: []\n");
  // Table mode: the error line and status 1, nothing checked.
  std::optional<int> code;
  const std::string table = captured([&] {
    try {
      check("table");
    } catch (const utils::ExitRequest& e) {
      code = e.code;
    }
  });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(table, "Cannot find monitoring configuration. Exiting ...\n");
  EXPECT_TRUE(systemctl.calls().empty());

  // JSON mode: only the endpoint, or nothing at all.
  EXPECT_EQ(json::parse(run("json")), json::parse(R"({"endpoint": {"url": "http://127.0.0.1:)" +
                                                   std::to_string(remote.port()) +
                                                   R"(", "proxy": "No", "code": 401, "status": "OK"}})"));
  fs::remove(dir / "signer.yaml");
  EXPECT_EQ(run("json"), "[]\n");
  EXPECT_TRUE(node.seen().empty());
  EXPECT_TRUE(systemctl.calls().empty());
}

TEST_F(MonitoringStatus, RemoteUrlIsShownWithoutCredentials) {
  write_prometheus("scrape_configs: []\n");
  const std::string out = run("json", "http://probe:pr0be-pass@127.0.0.1:" + std::to_string(remote.port()) + "/write");
  EXPECT_EQ(json::parse(out).at("endpoint").at("url"), "http://127.0.0.1:" + std::to_string(remote.port()));
  EXPECT_THAT(out, Not(HasSubstr("pr0be-pass")));
}

TEST_F(MonitoringStatus, BadConfigurationFilesAreClearErrors) {
  struct Case {
    std::string name, prometheus, message;
  };
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "[";
  const std::vector<Case> cases = {
      {"not YAML", "scrape_configs: [\n  - {job_name: x\n", "Cannot read the Prometheus configuration: invalid YAML in"},
      {"a list", "- a\n- b\n", "must hold a mapping, got array"},
      {"deep nesting", deep, "Cannot read the Prometheus configuration"},
      {"mistyped", "scrape_configs: {}\nremote_write: []\n", "\"scrape_configs\" must be a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_prometheus(c.prometheus);
    try {
      run("json");
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  EXPECT_TRUE(systemctl.calls().empty());
}

// The real node exporter, with TLS and basic authentication from its web configuration.
TEST(MonitoringRealNodeExporter, ScrapedOverTlsWithBasicAuth) {
  const fs::path exporter = "/usr/bin/prometheus-node-exporter";
  if (!fs::exists(exporter)) GTEST_SKIP() << "prometheus-node-exporter is not installed";
  testkit::TempDir dir("monitoring-node-exporter");
  auto tool = [](const std::vector<std::string>& argv) {
    auto r = testkit::run(argv);
    if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
    return r.out;
  };
  tool({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2", "-subj",
        "/CN=localhost"});
  std::string user_line = tool({"/usr/bin/htpasswd", "-nbB", "prometheus", "exp0rter-pass"});
  user_line = user_line.substr(0, user_line.find('\n'));
  const auto colon = user_line.find(':');
  testkit::write_file(dir / "web.yml", "tls_server_config:\n  cert_file: " + (dir / "cert.pem").string() +
                                           "\n  key_file: " + (dir / "key.pem").string() +
                                           "\nbasic_auth_users:\n  prometheus: '" + user_line.substr(colon + 1) + "'\n");
  std::unique_ptr<testkit::BackgroundProcess> process;
  int port = 0;
  for (int attempt = 0; attempt < 5 && !process; ++attempt) {
    port = testkit::port_for_child();
    process = std::make_unique<testkit::BackgroundProcess>(std::vector<std::string>{
        exporter.string(), "--web.listen-address=127.0.0.1:" + std::to_string(port),
        "--web.config.file=" + (dir / "web.yml").string(), "--collector.disable-defaults", "--collector.loadavg"});
    if (!testkit::listens_on(process->pid(), port)) process.reset();
  }
  ASSERT_TRUE(process) << "the node exporter did not start";

  struct Case {
    std::string scheme, password;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"https", "exp0rter-pass", true}, {"https", "wrong", false}, {"http", "exp0rter-pass", false}}) {
    SCOPED_TRACE(c.scheme + " " + c.password);
    RequestedMetrics metrics("node_load1,node_nonexistent");
    EXPECT_EQ(test_metrics_endpoint({.target = "localhost:" + std::to_string(port), .scheme = c.scheme,
                                     .user = "prometheus", .password = c.password},
                                    metrics, 5s),
              c.ok);
    EXPECT_EQ(metrics.names()[0].second, c.ok);
    EXPECT_FALSE(metrics.names()[1].second);
  }
}

}  // namespace
}  // namespace vela::doctor
