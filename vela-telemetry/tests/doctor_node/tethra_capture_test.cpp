// The real tcpdump capturing the tunnel's traffic for the whole 60 seconds, in the node's private
// network namespace, read back from the archive with `tcpdump -r`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "doctor/tethra.hpp"
#include "fixtures.hpp"
#include "node.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/logging.hpp"

namespace {

namespace fs = std::filesystem;

TEST(TethraCaptureSlow, RealTcpdumpForSixtySeconds) {
  NODE_REQUIRED();
  // Skips instead of failing when the shell's command -v cannot find tcpdump.
  if (testkit::run({node::tool("sh"), "-c", "command -v tcpdump"}).exit_code != 0) GTEST_SKIP() << "tcpdump is not installed";
  testkit::TempDir logs;
  vela::utils::setup_logger({.directory = logs.path(), .console = false});
  fixtures::Server gateway;
  gateway.http().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  gateway.start();
  testkit::TempDir dir;
  // The gateway's port acts as the tunnel's SSH port, so the capture filter matches the curl
  // requests sent to it.
  dir.write("tunnel.sh", "TETHRA_HOST=127.0.0.1\nTETHRA_SSH_PORT=" + std::to_string(gateway.port()) + "\n");
  vela::doctor::TethraReportOptions o;
  // The paths under dir/none do not exist, so the version-1 tunnel.sh is the only configuration.
  o.sources.files.v2_config = dir / "none";
  o.sources.files.skyhop_config = dir / "none";
  o.sources.files.system = {dir / "tunnel.sh", dir / "none", dir / "none", dir / "certs"};
  fs::create_directories(dir / "tmp");
  o.sources.temp_root = dir / "tmp";
  o.sources.collected = {};
  o.output = (dir / "report").string();

  std::atomic<bool> done{false};
  // Sends one request every two seconds until the report returns, so there is traffic throughout
  // the capture.
  std::thread traffic([&] {
    while (!done) {
      testkit::run({node::tool("curl"), "-s", "-o", "/dev/null", gateway.url("/")});
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  vela::doctor::tethra_report(o);
  const std::string out = testing::internal::GetCapturedStdout();
  done = true;
  traffic.join();
  // The report must have run for about the full minute of capture.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(59));
  EXPECT_THAT(out, testing::HasSubstr(std::string(20, '.') + "\n"));
  // Twenty progress dots are the whole of standard output, because console logging is off.
  EXPECT_EQ(out, std::string(20, '.') + "\n") << "only the dots go straight to standard output";
  EXPECT_THAT(testkit::read_file(logs / "vela-telemetry.log"), testing::HasSubstr("tcpdump captured successfully!"));

  auto unzip = testkit::run({node::tool("unzip"), "-o", "-d", (dir / "x").string(), (dir / "report.zip").string()});
  ASSERT_EQ(unzip.exit_code, 0) << unzip.err;
  // -n prints numeric addresses and ports, so the expected text is "127.0.0.1." followed by the
  // port.
  auto read = testkit::run({node::tool("tcpdump"), "-nr", (dir / "x/tethra_debugging_report/tcpdump_output.pcap").string()});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_THAT(read.out, testing::HasSubstr("127.0.0.1." + std::to_string(gateway.port())))
      << "the capture holds the tunnel's traffic, written out on SIGTERM";
  // The report's staging folder has been removed.
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

}  // namespace
