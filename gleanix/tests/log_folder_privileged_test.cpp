// The log goes to /var/log/vela-telemetry when that folder exists: checked inside a private mount
// namespace, so the machine's own /var/log stays untouched.
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/mount_ns.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(LogFolder, EntriesGoToTheLogFolderWhenItExists) {
  // The whole test needs a private mount namespace, and the macro decides what happens where none
  // can be made.
  TESTKIT_REQUIRE_MOUNT_NS();
  testkit::TempDir work("gleanix-logfolder");
  testkit::TempDir logDir("gleanix-logdir");
  work.write("logs/app.log", "line\n");
  work.write("c.yaml", "collector:\n  outputLocation: out\n  fileRelativePrefix: ${configFileFolder}\n"
                       "  files:\n    - label: app\n      path: logs/*.log\n");
  testkit::MountPlan plan;
  // The empty tmpfs hides the machine's own /var/log inside the namespace only, so nothing the
  // child writes reaches the real folder.
  plan.tmpfs = {"/var/log"};
  // Binding a temporary folder onto /var/log/vela-telemetry makes the log folder exist for the
  // child while the test can still read the file from outside the namespace.
  plan.binds = {{logDir.path(), "/var/log/vela-telemetry"}};
  testkit::RunOptions opts;
  opts.cwd = work.path();
  const auto result = testkit::run_in_mount_ns({testkit::bin("gleanix").string(), "collect", "-c", "c.yaml"}, plan, opts);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  // The working folder must not get a log of its own, so the entries landed only in the bound
  // folder.
  EXPECT_FALSE(fs::exists(work / "gleanix.log"));
  EXPECT_NE(testkit::read_file(logDir / "gleanix.log").find("\"msg\":\"Checking files with label app\""),
            std::string::npos);
}

TEST(LogFolder, EntriesGoToTheWorkingFolderWhenItIsAbsent) {
  TESTKIT_REQUIRE_MOUNT_NS();
  testkit::TempDir work("gleanix-logfolder");
  // The pattern matches nothing, so collect exits with 1, and this checks that the log still falls
  // back to the working folder.
  work.write("c.yaml", "collector:\n  files:\n    - label: app\n      path: /nothing/here/*.log\n");
  testkit::MountPlan plan;
  plan.tmpfs = {"/var/log"};  // an empty /var/log: no vela-telemetry folder in it
  testkit::RunOptions opts;
  opts.cwd = work.path();
  const auto result = testkit::run_in_mount_ns({testkit::bin("gleanix").string(), "collect", "-c", "c.yaml"}, plan, opts);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(testkit::read_file(work / "gleanix.log").find("\"msg\":\"Checking files with label app\""), std::string::npos)
      << "even a failed run logs";
}

}  // namespace
