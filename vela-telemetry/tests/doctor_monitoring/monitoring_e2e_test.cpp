// `vela-doctor monitoring status` run as a process inside a private mount namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "testkit/loopback_http.hpp"
#include "testkit/mount_ns.hpp"
#include "testkit/process.hpp"
#include "testkit/program_double.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;


// A TYPE line and n gauges node_load0 to node_load{n-1}. With samples(6), node_load5 exists and
// "absent" does not (508).
std::string samples(int n) {
  std::string text = "# TYPE node_load gauge\n";
  for (int i = 0; i < n; ++i) text += "node_load" + std::to_string(i) + " 0.5\n";
  return text;
}

class MonitoringNode : public ::testing::Test {
 protected:
  testkit::TempDir work{"monitoring-e2e"};
  // The scrape target's port is written into prometheus.yml.
  testkit::RecordingHttpServer exporter{200, samples(6)};
  // A remote write endpoint whose name only contains "localhost": it must never get credentials.
  testkit::RecordingHttpServer remote{200, "ok"};
  testkit::ProgramDouble systemctl{work / "bin", "systemctl"};

  void SetUp() override {
    // Only "is-active --quiet vela-prometheus" succeeds. Every other call exits 3, so the other
    // two services show NOK, and one call per service gives the three calls checked later.
    systemctl.on({"is-active", "--quiet", "vela-prometheus"}, {.exit_status = 0}).otherwise({.exit_status = 3});
    fs::create_directories(work / "log");
    testkit::write_file(work / "password", "remote-secret\n");
    testkit::write_file(work / "prometheus.yml",
                        "scrape_configs:\n"
                        "  - job_name: node_exporter\n"
                        "    basic_auth: {username: node, password: 'node-secret'}\n"
                        "    static_configs:\n"
                        "      - targets: ['localhost:" + std::to_string(exporter.port()) + "']\n"
                        "remote_write:\n"
                        "  - url: http://localhost.example.com:" + std::to_string(remote.port()) + "/api/v1/write\n"
                        "    basic_auth:\n"
                        "      username: vela\n"
                        "      password_file: " + (work / "password").string() + "\n");
    testkit::write_file(work / "signer.yaml", "endpoint: https://signer-endpoint.example/ingest\n");
    // Both made-up names resolve to loopback, so requests for them reach the test's own servers.
    testkit::write_file(work / "hosts", "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 localhost.example.com signer-endpoint.example\n");
  }

  // The tmpfs over /opt leaves only the bound files under it. systemctl is replaced by the double.
  testkit::RunResult run(const std::vector<std::string>& args) {
    testkit::MountPlan plan;
    plan.tmpfs = {"/opt"};
    plan.binds = {{work / "prometheus.yml", "/opt/vela-prometheus/prometheus.yml"},
                  {work / "signer.yaml", "/opt/vela-request-signer/conf/vela-request-signer.yaml"},
                  {work / "hosts", "/etc/hosts"},
                  systemctl.bind_over("/usr/bin/systemctl")};
    std::vector<std::string> argv{testkit::bin("vela-telemetry").string(), "monitoring", "status"};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::RunOptions options;
    options.argv0 = "vela-doctor";
    // The proxy variables get no value, which matches the "proxy": "No" the endpoint reports.
    options.env = {{"VELA_TELEMETRY_LOGGER_DIR", (work / "log").string()},
                   {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                   {"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt},
                   {"ALL_PROXY", std::nullopt}, {"all_proxy", std::nullopt}};
    return testkit::run_in_mount_ns(argv, plan, options);
  }

  std::string log_file() { return testkit::read_file(work / "log" / "vela-telemetry.log"); }
};

TEST_F(MonitoringNode, DefaultPathsAndNoCredentialsForAHostThatOnlyContainsLocalhost) {
  TESTKIT_REQUIRE_MOUNT_NS();
  // -m names the metrics to look for among the exporter's samples.
  const auto r = run({"--format", "json", "-m", "node_load5,absent"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The reported URL has the remote host and port but not the /api/v1/write path.
  const std::string endpoint = "http://localhost.example.com:" + std::to_string(remote.port());
  EXPECT_EQ(json::parse(r.out), json::parse(R"({
    "scrapping": {"node-exporter": "OK"},
    "metrics": {"node_load5": "OK", "absent": "NOK"},
    "services": {"vela-prometheus": "OK", "vela-node-exporter": "NOK", "vela-blackbox-exporter": "NOK"},
    "endpoint": {"url": ")" + endpoint + R"(", "proxy": "No", "code": 200, "status": "OK"}})"));
  // The remote endpoint was asked once, for its status, without credentials.
  EXPECT_EQ(remote.seen(), (std::vector<std::pair<std::string, std::string>>{{"/", ""}}));
  EXPECT_EQ(exporter.seen().size(), 1u);
  EXPECT_EQ(systemctl.calls().size(), 3u);
  // Neither password may appear in stdout, stderr or the log.
  for (const char* secret : {"remote-secret", "node-secret"}) {
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
    EXPECT_THAT(log_file(), Not(HasSubstr(secret)));
  }
}

TEST_F(MonitoringNode, TableModeAndBadConfigurations) {
  TESTKIT_REQUIRE_MOUNT_NS();
  const auto table = run({});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  for (const char* title : {"Scrapping tests:\n", "Service states:\n", "Endpoint details:\n"})
    EXPECT_THAT(table.out, HasSubstr(title));
  EXPECT_THAT(table.out, Not(HasSubstr("Request signer details:")));

  struct Case {
    std::string name, prometheus;
    int exit_code;
    std::string out, err;
  };
  // A missing remote_write is reported on stdout with an empty stderr. A YAML or type error goes
  // to stderr only, as one line. All three exit 1.
  const std::vector<Case> cases = {
      {"no remote_write", "scrape_configs: []\n", 1, "Cannot find monitoring configuration. Exiting ...\n", ""},
      {"not YAML", "scrape_configs: [\n", 1, "", "Cannot read the Prometheus configuration: invalid YAML in"},
      {"mistyped", "scrape_configs: []\nremote_write: [{url: http://localhost/, basic_auth: [x]}]\n", 1, "",
       "\"remote_write[0].basic_auth\" must be a mapping, got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bind is set up again on each run, so each case's config is the one the check reads.
    testkit::write_file(work / "prometheus.yml", c.prometheus);
    const auto r = run({});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.err));
      EXPECT_EQ(testkit::lines(r.err).size(), 1u) << r.err;
    }
  }
}

}  // namespace
