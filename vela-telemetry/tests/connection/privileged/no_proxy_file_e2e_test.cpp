// The fixed no-proxy file, read by `utils check-connection` inside a private mount namespace
// where a test folder stands in for /etc.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "testkit/mount_ns.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

// A stand-in for /etc with what the program needs to start, plus the given no-proxy file.
std::filesystem::path make_etc(const testkit::TempDir& dir, const std::optional<std::string>& whitelist) {
  auto etc = dir / "etc";
  std::filesystem::create_directories(etc);
  for (const char* name : {"ld.so.cache", "localtime", "passwd", "group", "hosts", "nsswitch.conf"}) {
    std::error_code ec;
    std::filesystem::copy_file(std::filesystem::path("/etc") / name, etc / name, ec);
  }
  if (whitelist) dir.write("etc/vela-telemetry/conf/proxy-whitelist.txt", *whitelist);
  return etc;
}

}  // namespace

TEST(NoProxyFile, LetsListedTargetsBypassTheProxy) {
  TESTKIT_REQUIRE_MOUNT_NS();
  fixtures::Server target;
  target.http().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  target.start();
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(fixtures::closed_port());

  struct Case {
    std::optional<std::string> whitelist;
    int exit_code;
    std::string log_line;
  };
  const Case cases[] = {
      {std::nullopt, 1, "Found selected http proxy. Skipping connection check without proxy."},
      {"10.0.0.0/8\n\n  127.0.0.0/8  \n", 0,
       "Found whitlisted address patterns in whitelist file (/etc/vela-telemetry/conf/proxy-whitelist.txt): "
       "['10.0.0.0/8', '127.0.0.0/8']"},
      {"other.example\n", 1, "Found selected http proxy."},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    testkit::MountPlan plan;
    plan.binds = {{make_etc(dir, c.whitelist), "/etc"}};
    testkit::RunOptions options;
    options.clear_env = true;
    options.env = {{"PATH", "/usr/bin:/bin"}, {"HTTP_PROXY", dead_proxy},
                   {"VELA_TELEMETRY_LOGGER_DIR", dir.path().string()}};
    auto result = testkit::run_in_mount_ns(
        {testkit::bin("vela-telemetry").string(), "utils", "check-connection", "--url", target.url("/")}, plan,
        options);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    const std::string log = testkit::read_file(dir / "vela-telemetry.log");
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    if (c.exit_code == 0) {
      EXPECT_NE(log.find(target.url("/") + " should bypass proxies"), std::string::npos) << log;
    }
  }
}
