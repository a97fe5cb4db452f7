// The harness itself: later tests of fixed system paths rely on these guarantees.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "testkit/mount_ns.hpp"
#include "testkit/process.hpp"
#include "testkit/program_double.hpp"
#include "testkit/temp_dir.hpp"

namespace {

TEST(Process, CapturesBothStreamsAndExitStatus) {
  auto r = testkit::run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.signal, 0);
}

TEST(Process, ReportsTerminatingSignal) {
  // The shell kills itself, so there is no exit code and only the signal field tells how it ended.
  auto r = testkit::run({"/bin/sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(r.signal, SIGTERM);
}

TEST(Process, FeedsStdinAndSetsEnvironment) {
  testkit::RunOptions opts;
  opts.stdin_data = std::string(200000, 'x');  // larger than a pipe buffer
  opts.env["TESTKIT_PROBE"] = "yes";
  // wc prints the byte count of all of standard input and then the variable, so both the full
  // 200000 bytes and the environment are checked in one output.
  auto r = testkit::run({"/bin/sh", "-c", "wc -c; echo $TESTKIT_PROBE"}, opts);
  EXPECT_EQ(r.out, "200000\nyes\n");
}

TEST(Process, KillsOnTimeout) {
  testkit::RunOptions opts;
  opts.timeout = std::chrono::milliseconds(200);
  // A 30-second sleep against a 200 ms limit can only end through the timeout.
  auto r = testkit::run({"/bin/sleep", "30"}, opts);
  EXPECT_TRUE(r.timed_out);
}

TEST(MountNamespace, BindsFolderOverMissingSystemPathWithoutTouchingHost) {
  TESTKIT_REQUIRE_MOUNT_NS();
  testkit::TempDir dir;
  dir.write("files/VERSION", "9.9.9\n");
  const std::filesystem::path target = "/opt/testkit-probe/root";
  // A precondition: if the path already existed on the host, the last check could not show that
  // the namespace left the host alone.
  ASSERT_FALSE(std::filesystem::exists("/opt/testkit-probe"));
  testkit::MountPlan plan;
  // A tmpfs over /opt gives an empty, writable /opt inside the namespace, where the bind target's
  // folders can be made.
  plan.tmpfs = {"/opt"};
  plan.binds = {{dir.path(), target}};
  auto r = testkit::run_in_mount_ns({"/bin/cat", (target / "files/VERSION").string()}, plan);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "9.9.9\n");
  // After the run the path must still be missing on the host, which proves that the mounts stayed
  // inside the namespace.
  EXPECT_FALSE(std::filesystem::exists("/opt/testkit-probe"));
}

}  // namespace

namespace {

TEST(MountNamespace, RefusesAPlanThatWouldCreateFoldersOnTheRealFileSystem) {
  TESTKIT_REQUIRE_MOUNT_NS();
  testkit::TempDir dir;
  testkit::MountPlan plan;
  // There is no tmpfs over /opt, so making the target would create folders on the real /opt; the
  // plan must be refused before anything is made.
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
  // on answers one exact argument list, and otherwise answers every other call.
  salt_call.on({"--local", "grains.get", "fqdn"}, {.standard_output = "node1.example\n"})
      .otherwise({.standard_error = "no\n", .exit_status = 3});
  const std::filesystem::path fixed = "/opt/testkit-probe/bin/salt-call";
  testkit::MountPlan plan;
  plan.tmpfs = {"/opt"};
  plan.binds = {salt_call.bind_over(fixed)};
  // The environment and standard input given here are what the double must record for the first
  // call.
  auto r = testkit::run_in_mount_ns({fixed.string(), "--local", "grains.get", "fqdn"}, plan,
                                    {.env = {{"SALT_TOKEN", "t"}}, .stdin_data = "in"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "node1.example\n");
  // Arguments that match no entry fall through to the otherwise answer.
  r = testkit::run_in_mount_ns({fixed.string(), "other"}, plan);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "no\n");
  const auto calls = salt_call.calls();
  ASSERT_EQ(calls.size(), 2u);
  // argv[0] is recorded as the fixed path the program was started under, not the double's real
  // location.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{fixed.string(), "--local", "grains.get", "fqdn"}));
  EXPECT_EQ(calls[0].environment.at("SALT_TOKEN"), "t");
  EXPECT_EQ(calls[0].standard_input, "in");
  EXPECT_FALSE(std::filesystem::exists("/opt/testkit-probe"));
}

// Without a table entry the double fails loudly instead of answering something plausible.
TEST(ProgramDouble, UnknownCallsFailWithTheirArguments) {
  testkit::TempDir dir;
  testkit::ProgramDouble ipa(dir.path(), "ipa");
  // This double has no table entries at all and needs no mount namespace, because it is run from
  // its own path.
  auto r = testkit::run({ipa.path().string(), "user-show", "admin"});
  EXPECT_EQ(r.exit_code, 127);
  // The message lists the arguments after the program name, joined by single spaces.
  EXPECT_EQ(r.err, "ipa double: no answer for: user-show admin\n");
  EXPECT_EQ(ipa.calls().size(), 1u);
}

}  // namespace
