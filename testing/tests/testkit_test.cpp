// The harness itself: later tests of fixed system paths rely on these guarantees.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testkit/env.hpp"
#include "testkit/mount_ns.hpp"
#include "testkit/net.hpp"
#include "testkit/process.hpp"
#include "testkit/program_double.hpp"
#include "testkit/temp_dir.hpp"

extern char** environ;

namespace {

TEST(Process, CapturesBothStreamsAndExitStatus) {
  auto r = testkit::run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.signal, 0);
}

TEST(Process, ReportsTerminatingSignal) {
  auto r = testkit::run({"/bin/sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(r.signal, SIGTERM);
}

TEST(Process, FeedsStdinAndSetsEnvironment) {
  testkit::RunOptions opts;
  opts.stdin_data = std::string(200000, 'x');  // larger than a pipe buffer
  opts.env["TESTKIT_PROBE"] = "yes";
  auto r = testkit::run({"/bin/sh", "-c", "wc -c; echo $TESTKIT_PROBE"}, opts);
  EXPECT_EQ(r.out, "200000\nyes\n");
}

TEST(Process, KillsOnTimeout) {
  testkit::RunOptions opts;
  opts.timeout = std::chrono::milliseconds(200);
  auto r = testkit::run({"/bin/sleep", "30"}, opts);
  EXPECT_TRUE(r.timed_out);
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

TEST(Ports, AClosedPortRefusesConnectionsAndCannotBeTaken) {
  testkit::ClosedPort closed;
  EXPECT_EQ(connect_to(closed.port()), ECONNREFUSED);
  EXPECT_EQ(closed.url(), "http://127.0.0.1:" + std::to_string(closed.port()));
  // What another test's server would do with the same number.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(closed.port()));
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  EXPECT_FALSE(taken);
}

// A child told its port is trusted only once it holds the listening socket itself.
TEST(Ports, ListensOnTellsWhoseSocketItIs) {
  struct Case {
    std::string name;
    std::string script;  // $1 is the port
    bool expected;
  };
  const std::vector<Case> cases = {
      {"the child listens", "exec python3 -c 'import socket,sys,time; s=socket.socket(); s.bind((\"127.0.0.1\", int(sys.argv[1]))); s.listen(); time.sleep(30)' $1", true},
      {"the child never binds", "exec sleep 30", false},
      {"the child exits", "exit 3", false},
      {"someone else listens", "exec sleep 30", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = testkit::port_for_child();
    int other = -1;
    if (c.name == "someone else listens") {  // this process takes the port first
      other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(other, 1), 0);
    }
    std::vector<std::string> args = {"/bin/sh", "-c", c.script, "sh", std::to_string(port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    EXPECT_EQ(testkit::listens_on(pid, port, std::chrono::seconds(c.expected ? 10 : 1)), c.expected);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (other >= 0) ::close(other);
  }
}

TEST(Ci, ACiRunIsOneWithCiSetToATrueValue) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"", false}, {"0", false}, {"false", false}, {"true", true}, {"1", true}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    testkit::ScopedEnv env;
    if (value) env.set("CI", *value);
    else env.unset("CI");
    EXPECT_EQ(testkit::running_in_ci(), expected);
  }
}

TEST(MountNamespace, BindsFolderOverMissingSystemPathWithoutTouchingHost) {
  TESTKIT_REQUIRE_MOUNT_NS();
  testkit::TempDir dir;
  dir.write("files/VERSION", "9.9.9\n");
  const std::filesystem::path target = "/opt/testkit-probe/root";
  ASSERT_FALSE(std::filesystem::exists("/opt/testkit-probe"));
  testkit::MountPlan plan;
  plan.tmpfs = {"/opt"};
  plan.binds = {{dir.path(), target}};
  auto r = testkit::run_in_mount_ns({"/bin/cat", (target / "files/VERSION").string()}, plan);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "9.9.9\n");
  EXPECT_FALSE(std::filesystem::exists("/opt/testkit-probe"));
}

}  // namespace

namespace {

TEST(MountNamespace, RefusesAPlanThatWouldCreateFoldersOnTheRealFileSystem) {
  TESTKIT_REQUIRE_MOUNT_NS();
  testkit::TempDir dir;
  testkit::MountPlan plan;
  plan.binds = {{dir.path(), "/opt/testkit-never-created"}};
  EXPECT_THROW(testkit::run_in_mount_ns({"/bin/true"}, plan), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists("/opt/testkit-never-created"));
}

}  // namespace

namespace {

// A double bound over a fixed system path answers from its table and records each call.
TEST(ProgramDouble, AnswersAtAFixedPathInAMountNamespace) {
  TESTKIT_REQUIRE_MOUNT_NS();
  testkit::TempDir dir;
  testkit::ProgramDouble salt_call(dir.path() / "bin", "salt-call");
  salt_call.on({"--local", "grains.get", "fqdn"}, {.standard_output = "node1.example\n"})
      .otherwise({.standard_error = "no\n", .exit_status = 3});
  const std::filesystem::path fixed = "/opt/testkit-probe/bin/salt-call";
  testkit::MountPlan plan;
  plan.tmpfs = {"/opt"};
  plan.binds = {salt_call.bind_over(fixed)};
  auto r = testkit::run_in_mount_ns({fixed.string(), "--local", "grains.get", "fqdn"}, plan,
                                    {.env = {{"SALT_TOKEN", "t"}}, .stdin_data = "in"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "node1.example\n");
  r = testkit::run_in_mount_ns({fixed.string(), "other"}, plan);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "no\n");
  const auto calls = salt_call.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{fixed.string(), "--local", "grains.get", "fqdn"}));
  EXPECT_EQ(calls[0].environment.at("SALT_TOKEN"), "t");
  EXPECT_EQ(calls[0].standard_input, "in");
  EXPECT_FALSE(std::filesystem::exists("/opt/testkit-probe"));
}

// Without a table entry the double fails loudly instead of answering something plausible.
TEST(ProgramDouble, UnknownCallsFailWithTheirArguments) {
  testkit::TempDir dir;
  testkit::ProgramDouble ipa(dir.path(), "ipa");
  auto r = testkit::run({ipa.path().string(), "user-show", "admin"});
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_EQ(r.err, "ipa double: no answer for: user-show admin\n");
  EXPECT_EQ(ipa.calls().size(), 1u);
}

}  // namespace
