// `vela-telemetry utils check-connection` as a user runs it: output, exit status, and no proxy
// credentials on either stream or in the log.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "testkit/env.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/tinyproxy.hpp"

TEST(CheckConnectionCommand, ReportsTheOutcomeAndShowsTheProxyWithoutCredentials) {
  fixtures::Server answering;
  answering.http().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  answering.start();
  fixtures::PeerCheckingServer proxied_only("127.0.0.2");
  testkit::Tinyproxy proxy(std::make_pair(std::string("agent"), std::string("s3cret-pw")), "127.0.0.2");
  const std::string port = std::to_string(proxy.port());
  const std::string closed = "http://127.0.0.1:" + std::to_string(fixtures::closed_port()) + "/";

  struct Case {
    std::string name;
    std::string url;
    std::map<std::string, std::optional<std::string>> env;
    int exit_code;
    std::string out;
  };
  const Case cases[] = {
      {"an error status is reachable", answering.url("/missing"), {}, 0,
       "Connection successful. (url: " + answering.url("/missing") + ")\n"},
      {"nothing listens", closed, {}, 1, "Connection failed. (url: " + closed + ")\n"},
      {"through an authenticating proxy", proxied_only.url("/"),
       {{"HTTP_PROXY", "http://agent:s3cret-pw@127.0.0.1:" + port}}, 0,
       "Connection successful. (url: " + proxied_only.url("/") + ", proxy: http(s)://127.0.0.1:" + port + ")\n"},
      {"proxy written as https", proxied_only.url("/"),
       {{"HTTPS_PROXY", "https://agent:s3cret-pw@127.0.0.1:" + port}}, 0,
       "Connection successful. (url: " + proxied_only.url("/") + ", proxy: http(s)://127.0.0.1:" + port + ")\n"},
      {"dead proxy", closed, {{"https_proxy", "http://agent:s3cret-pw@127.0.0.1:1"}}, 1,
       "Connection failed. (url: " + closed + ", proxy: http(s)://127.0.0.1:1)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir logs;
    testkit::RunOptions options;
    // An explicit no-proxy list keeps any no-proxy file of this machine out of the picture.
    options.env = {{"VELA_TELEMETRY_LOGGER_DIR", logs.path().string()}, {"NO_PROXY", "none.invalid"}};
    testkit::clear_proxy_environment(options);
    for (const auto& [name, value] : c.env) options.env[name] = value;
    auto result = testkit::run({testkit::bin("vela-telemetry").string(), "utils", "check-connection", "--url", c.url},
                               options);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    const std::string log = testkit::read_file(logs / "vela-telemetry.log");
    EXPECT_EQ(log.find(" is set for " + c.url) != std::string::npos, !c.env.empty()) << log;
    for (const std::string& text : {result.out, result.err, log}) {
      EXPECT_EQ(text.find("s3cret"), std::string::npos);
    }
  }
}
