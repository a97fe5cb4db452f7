// `doctor server` as a real process in a network namespace of its own, so its fixed port is free
// and nothing outside the test can reach it: curl and ss look at it from inside the namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testkit/background_process.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class ServerInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    testkit::BackgroundOptions options;
    options.run.env["VELA_TELEMETRY_LOGGER_DIR"] = logs_.path().string();
    server_ = std::make_unique<testkit::BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/unshare", "-n", "sh", "-c",
                                 "ip link set lo up && exec \"$0\" doctor server", testkit::bin("vela-telemetry")},
        options);
    ASSERT_TRUE(wait_listening()) << server_->wait(1s).err;
  }
  std::vector<std::string> inside(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "-t", std::to_string(server_->pid()), "-n"});
    return argv;
  }
  bool wait_listening() {
    for (int i = 0; i < 200 && server_->running(); ++i) {
      if (testkit::run(inside({"ss", "-Hltn", "sport = :60888"})).out.find("60888") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  testkit::TempDir logs_{"server-logs"};
  std::unique_ptr<testkit::BackgroundProcess> server_;
};

TEST_F(ServerInNamespace, ServesCurlOnLoopbackAndStopsCleanly) {
  const auto get = testkit::run(inside({"curl", "-s", "-i", "http://localhost:60888/anything"}));
  EXPECT_EQ(get.exit_code, 0) << get.err;
  EXPECT_THAT(get.out, HasSubstr("HTTP/1.0 200 OK"));
  EXPECT_THAT(get.out, HasSubstr("\r\n\r\nHello, world!"));
  EXPECT_THAT(get.out, Not(HasSubstr("Content-Length")));

  const auto post = testkit::run(inside({"curl", "-s", "--data-binary", "abc", "http://127.0.0.1:60888/"}));
  EXPECT_EQ(post.out, "This is POST request. Received: abc");

  // Loopback only, and owned by the server itself.
  const auto sockets = testkit::run(inside({"ss", "-Hltnp"}));
  EXPECT_THAT(sockets.out, HasSubstr("127.0.0.1:60888"));
  EXPECT_THAT(sockets.out, HasSubstr("pid=" + std::to_string(server_->pid())));
  EXPECT_THAT(sockets.out, Not(HasSubstr("0.0.0.0:60888")));
  EXPECT_THAT(sockets.out, Not(HasSubstr("*:60888")));

  // A second server in the same namespace finds the port taken.
  const auto second = testkit::run(inside({testkit::bin("vela-telemetry"), "doctor", "server"}),
                                   {.env = {{"VELA_TELEMETRY_LOGGER_DIR", logs_.path().string()}}, .timeout = 20s});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.err, HasSubstr("60888"));

  for (int signo : {SIGTERM}) {
    const auto start = std::chrono::steady_clock::now();
    server_->signal(signo);
    const auto result = server_->wait(10s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST_F(ServerInNamespace, InterruptDuringAStalledRequestStops) {
  // A client that sent half a request holds the server; SIGINT still ends it at once.
  testkit::BackgroundProcess stalled(
      inside({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/60888 2>/dev/null || exit 9; printf 'POST / HTTP/1.1\\r\\n' >&3; "
                          "sleep 30"}));
  bool connected = false;
  for (int i = 0; i < 100 && !connected; ++i) {
    connected = testkit::run(inside({"ss", "-Htn", "state", "established", "dport = :60888"})).out.find("60888") !=
                std::string::npos;
    if (!connected) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(connected);
  server_->signal(SIGINT);
  const auto result = server_->wait(5s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  stalled.signal(SIGKILL);
}

}  // namespace
