// The probes on loopback: direct and tunnelled TCP connections against real listeners and a real
// proxy, the time budget they share, and the URL cutting.
#include "doctor/network_probes.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/tinyproxy.hpp"
#include "utils/logging.hpp"

namespace {

using namespace std::chrono_literals;
using vela::doctor::ProbeDeadline;
using vela::doctor::ProxyEndpoint;
using vela::doctor::socket_test;

// Ports travel as text because socket_test takes the port as a string, and some rows below pass
// text that is not a number at all.
std::string port_text(int port) { return std::to_string(port); }

TEST(NetworkProbes, SocketTestDirectAndThroughAProxyWithCredentials) {
  testkit::TempDir logs;
  vela::utils::setup_logger({.directory = logs.path(), .console = false});
  // Started before the cases so that the open-port and tunnelled rows find a listener.
  fixtures::Server open;
  open.start();
  // The proxy demands exactly these credentials, so the wrong-password row fails at the proxy
  // rather than at the target.
  testkit::Tinyproxy proxy({{"agent", "s3cr3t"}});
  fixtures::FullListener stalled;
  // The closed port serves two roles: a direct target with no listener, and in the last row a
  // proxy address that refuses.
  const std::string closed = port_text(fixtures::closed_port());
  struct Case {
    std::string name;
    std::string host, port;
    ProxyEndpoint proxy;
    bool expected;
  };
  const std::string proxy_port = port_text(proxy.port());
  const Case cases[] = {
      {"open port", "127.0.0.1", port_text(open.port()), {}, true},
      {"by name", "localhost", port_text(open.port()), {}, true},
      {"closed port", "127.0.0.1", closed, {}, false},
      {"port that is not a number", "127.0.0.1", "80a", {}, false},
      {"empty port", "127.0.0.1", "", {}, false},
      {"through the proxy", "127.0.0.1", port_text(open.port()), {"127.0.0.1", proxy_port, "agent", "s3cr3t"}, true},
      {"proxy refuses wrong credentials", "127.0.0.1", port_text(open.port()),
       {"127.0.0.1", proxy_port, "agent", "wrong"}, false},
      {"proxy cannot reach the target", "127.0.0.1", closed, {"127.0.0.1", proxy_port, "agent", "s3cr3t"}, false},
      {"proxy itself closed", "127.0.0.1", port_text(open.port()), {"127.0.0.1", closed, "", ""}, false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh default deadline so no earlier case uses up its time; its missed list
    // must stay empty even for the failing rows, so those failures are refusals, not deadline
    // misses.
    ProbeDeadline unlimited;
    EXPECT_EQ(socket_test(c.host, c.port, 3s, c.proxy, unlimited), c.expected) << c.name;
    EXPECT_TRUE(unlimited.missed_probes().empty()) << c.name;
  }
  // At least one request reached the proxy, which shows that the tunnelled rows really went
  // through it.
  EXPECT_GE(proxy.requests_seen(), 1);
  const std::string log = testkit::read_file(logs / "vela-telemetry.log");
  // The password handed to the probe must appear nowhere in the log file.
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << "credentials reached the log";
}

TEST(NetworkProbes, AListenerThatNeverAcceptsCostsOnlyTheBudgetLeft) {
  fixtures::FullListener stalled;
  // A 1.5 s budget shared by two probes that each allow 3 s. The first probe waits out the whole
  // 1.5 s on a listener that never accepts, and the second starts with nothing left, so the pair
  // takes about 1.5 s instead of 6 s.
  ProbeDeadline deadline(1500ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(socket_test("127.0.0.1", port_text(stalled.port()), 3s, deadline));
  EXPECT_FALSE(socket_test("127.0.0.1", port_text(stalled.port()), 3s, deadline));
  const auto took = std::chrono::steady_clock::now() - start;
  // The 2500 ms ceiling rules out a second wait, and the 1400 ms floor shows that the first probe
  // did spend the budget instead of failing at once.
  EXPECT_LT(took, 2500ms);
  EXPECT_GE(took, 1400ms);
  const std::vector<std::string> expected = {"127.0.0.1:" + port_text(stalled.port()),
                                             "127.0.0.1:" + port_text(stalled.port())};
  EXPECT_EQ(deadline.missed_probes(), expected) << "both probes are named: one ran out, one got no time";
}

TEST(NetworkProbes, HttpTestThroughTinyproxyAndItsBypass) {
  testkit::TempDir logs;
  vela::utils::setup_logger({.directory = logs.path(), .console = false});
  fixtures::CleanEnvironment clean;
  fixtures::Server target;
  // Every path answers 404, yet the probes below expect true: getting any answer from the server
  // is what counts here.
  target.http().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  target.start();
  testkit::Tinyproxy proxy({{"agent", "s3cr3t"}});
  ProbeDeadline deadline;
  vela::doctor::HttpTestOptions through{.proxy_url = proxy.url(), .proxy_user = "agent", .proxy_password = "s3cr3t"};
  EXPECT_TRUE(vela::doctor::http_test(target.url("/"), through, deadline));
  // Exactly one request went through the proxy; this is counted before the bypass call.
  EXPECT_EQ(proxy.requests_seen(), 1);
  // With skip_proxy set, the same options go straight to the target; the "Skipping proxy usage"
  // log line checked below confirms it.
  through.skip_proxy = true;
  EXPECT_TRUE(vela::doctor::http_test(target.url("/"), through, deadline));
  through.skip_proxy = false;
  through.proxy_url = "127.0.0.1:3128";  // no scheme: unusable, a failed check
  EXPECT_FALSE(vela::doctor::http_test(target.url("/"), through, deadline));
  const std::string log = testkit::read_file(logs / "vela-telemetry.log");
  EXPECT_NE(log.find("Using " + proxy.url() + " proxy url for " + target.url("/")), std::string::npos) << log;
  EXPECT_NE(log.find("Skipping proxy usage for " + target.url("/")), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << "credentials reached the log";
}

TEST(NetworkProbes, BaseUrls) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://metrics.example.com/api/v1/write?x=1", "https://metrics.example.com"},
      {"http://metrics.example.com:8080", "http://metrics.example.com:8080"},
      {"metrics.example.com/api", "https://metrics.example.com"},
      {"metrics.example.com", "https://metrics.example.com"},
  };
  for (const auto& [url, base] : cases) EXPECT_EQ(vela::doctor::get_base_url(url), base) << url;
}

}  // namespace
