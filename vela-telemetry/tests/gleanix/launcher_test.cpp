#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>

#include "gleanix/launcher.hpp"
#include "testkit/mount_ns.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;
using vela::gleanix::format_elapsed;
using vela::gleanix::native_command;

TEST(Launcher, NativeArgumentList) {
  struct Case {
    std::optional<std::string> labels;
    std::optional<double> start, end;
    std::vector<std::string> tail;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {}},
      {"a,b", std::nullopt, std::nullopt, {"--labels", "a,b"}},
      {"", 0.0, 0.0, {}},  // empty labels and zero times are not passed
      {std::nullopt, 1700000000123.9, std::nullopt, {"--start-time", "1700000000123"}},
      {"x", 5.0, 1700000000999.99, {"--labels", "x", "--start-time", "5", "--end-time", "1700000000999"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected{"/p/gleanix", "collect", "--config", "rel/conf.yaml"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(native_command("/p/gleanix", "rel/conf.yaml", c.labels, c.start, c.end), expected);
  }
}

TEST(Launcher, ElapsedTimeReadsLikeADuration) {
  using std::chrono::microseconds;
  EXPECT_EQ(format_elapsed(microseconds(3250000)), "0:00:03.250000");
  EXPECT_EQ(format_elapsed(microseconds(0)), "0:00:00");
  EXPECT_EQ(format_elapsed(microseconds(3723000000LL)), "1:02:03");
  EXPECT_EQ(format_elapsed(microseconds(90061000001LL)), "1 day, 1:01:01.000001");
}

namespace {

// A stand-in for the native program: prints its arguments and LD_LIBRARY_PATH, then exits
// with the status in the file "status" beside it or kills itself with the signal in "signal".
const char* kStandIn = R"SH(#!/bin/sh
echo "args:$*"
echo "LD_LIBRARY_PATH=${LD_LIBRARY_PATH-<unset>}"
here=$(dirname "$0")
if [ -f "$here/signal" ]; then kill -s "$(cat "$here/signal")" $$; fi
exit "$(cat "$here/status")"
)SH";

struct Installed {
  testkit::TempDir root{"opt-vela"};
  testkit::TempDir work{"work"};
  fs::path config;
  Installed() {
    root.write("bin/status", "0");
    auto program = root.write("bin/gleanix", kStandIn);
    ::chmod(program.c_str(), 0755);
    config = work.write("conf.yaml", "collector:\n  outputLocation: " + (work / "out").string() + "\n  files: []\n");
  }
  testkit::RunResult run(const std::vector<std::string>& args, std::optional<std::string> ld_path = std::nullopt,
                         const std::vector<std::pair<fs::path, fs::path>>& extra_binds = {}) {
    testkit::MountPlan plan;
    plan.tmpfs = {"/opt"};
    plan.binds = {{root.path(), "/opt/vela-telemetry"}};
    plan.binds.insert(plan.binds.end(), extra_binds.begin(), extra_binds.end());
    testkit::RunOptions opts;
    opts.env["LD_LIBRARY_PATH"] = ld_path;
    opts.cwd = work.path();
    std::vector<std::string> argv{GLEANIX_RUN_DRIVER};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::run_in_mount_ns(argv, plan, opts);
  }
};

}  // namespace

TEST(LauncherHandOver, ArgumentsLibraryPathAndExitStatus) {
  TESTKIT_REQUIRE_MOUNT_NS();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> ld_path;
    std::string status, signal;
    std::string expected_args, expected_ld;
    int expected_exit;
  } cases[] = {
      {{"C", "-", "0", "0"}, std::nullopt, "0", "", "collect --config C", "/opt/vela-telemetry/bin", 0},
      {{"C", "a,b", "1700000000123.7", "1700000000999"}, "/usr/lib", "3", "",
       "collect --config C --labels a,b --start-time 1700000000123 --end-time 1700000000999",
       "/usr/lib:/opt/vela-telemetry/bin", 3},
      {{"C"}, "", "0", "KILL", "collect --config C", ":/opt/vela-telemetry/bin", 128 + 9},
      {{"C"}, std::nullopt, "0", "TERM", "collect --config C", "/opt/vela-telemetry/bin", 128 + 15},
  };
  for (const auto& c : cases) {
    Installed installed;
    installed.root.write("bin/status", c.status);
    if (!c.signal.empty()) installed.root.write("bin/signal", c.signal);
    std::vector<std::string> args = c.args;
    args[0] = installed.config.string();
    auto r = installed.run(args, c.ld_path);
    std::string expected_args = c.expected_args;
    expected_args.replace(expected_args.find(" C"), 2, " " + installed.config.string());
    EXPECT_EQ(r.exit_code, c.expected_exit) << r.out << r.err;
    EXPECT_EQ(r.out, "args:" + expected_args + "\nLD_LIBRARY_PATH=" + c.expected_ld + "\n") << r.err;
  }
}

TEST(LauncherHandOver, ProgramThatCannotStartIsAClearError) {
  TESTKIT_REQUIRE_MOUNT_NS();
  Installed installed;
  ::chmod((installed.root / "bin/gleanix").c_str(), 0644);
  auto r = installed.run({installed.config.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("/opt/vela-telemetry/bin/gleanix"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

TEST(LauncherHandOver, ForwarderConfiguredRunsInProcess) {
  TESTKIT_REQUIRE_MOUNT_NS();
  Installed installed;
  installed.work.write("conf.yaml", "collector:\n  outputLocation: " + (installed.work / "out").string() +
                                        "\n  fluentProcessor: {port: 1}\n  files: []\n");
  auto r = installed.run({installed.config.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("args:"), std::string::npos) << "the native program must not run";
  EXPECT_NE(r.out.find("Not found anything to process."), std::string::npos) << r.out;
}

TEST(LauncherHandOver, ConfigurationProblemsEndWithOneMessage) {
  testkit::TempDir work;
  auto not_yaml = work.write("bad.yaml", "collector: [unclosed\n");
  auto no_output = work.write("no-output.yaml", "collector:\n  files: []\n");
  struct Case {
    std::string config;
    std::string message;
  } cases[] = {
      {(work / "missing.yaml").string(), "Cannot read configuration file"},
      {not_yaml.string(), "Invalid configuration file"},
      {no_output.string(), "'outputLocation' is required"},
  };
  for (const auto& c : cases) {
    auto r = testkit::run({GLEANIX_RUN_DRIVER, c.config});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(testkit::lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  auto none = work.write("empty.yaml", "other: 1\n");
  auto r = testkit::run({GLEANIX_RUN_DRIVER, none.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Execution time: "), std::string::npos) << r.out;
}

TEST(LauncherHandOver, HostNameComesFromTheReverseLookup) {
  TESTKIT_REQUIRE_MOUNT_NS();
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  const std::string system_name = name;
  if (system_name.find('.') != std::string::npos) GTEST_SKIP() << "the host name is already qualified";
  testkit::TempDir etc;
  auto nsswitch = etc.write("nsswitch.conf", "hosts: files\n");
  auto with_name = etc.write("hosts-good", "127.0.0.1 " + system_name + ".cluster.example " + system_name + "\n");
  auto without = etc.write("hosts-bad", "127.0.0.1 localhost\n");
  for (bool resolvable : {true, false}) {
    Installed installed;
    fs::remove(installed.root / "bin/gleanix");  // collect in-process
    installed.work.write("logs/a.log", "a\n");
    installed.work.write("conf.yaml", "collector:\n  outputLocation: " + (installed.work / "out").string() +
                                          "\n  files: [{label: a, path: " + (installed.work / "logs/a.log").string() + "}]\n");
    auto r = installed.run({installed.config.string()}, std::nullopt,
                           {{resolvable ? with_name : without, "/etc/hosts"}, {nsswitch, "/etc/nsswitch.conf"}});
    if (resolvable) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      bool found = false;
      for (const auto& e : fs::directory_iterator(installed.work / "out"))
        found = found || e.path().filename().string().ends_with("-" + system_name + "-cluster-example.zip");
      EXPECT_TRUE(found);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.err.find(system_name), std::string::npos) << r.err;
    }
  }
}

TEST(LauncherHandOver, RealNativeCollector) {
  TESTKIT_REQUIRE_MOUNT_NS();
  const fs::path native = testkit::bin("gleanix");
  if (!fs::exists(native)) GTEST_SKIP() << "the native collector is not built";
  Installed installed;
  fs::copy_file(native, installed.root / "bin/gleanix", fs::copy_options::overwrite_existing);
  installed.work.write("logs/a.log", "a\n");
  installed.work.write("conf.yaml", "collector:\n  outputLocation: " + (installed.work / "out").string() +
                                        "\n  files: [{label: a, path: " + (installed.work / "logs/a.log").string() + "}]\n");
  auto direct = testkit::run({native.string(), "collect", "--config", installed.config.string()});
  if (direct.exit_code != 0) GTEST_SKIP() << "the native collector does not collect yet: " << direct.out << direct.err;
  fs::remove_all(installed.work / "out");
  auto r = installed.run({installed.config.string(), "a"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  bool archive = false;
  for (const auto& e : fs::directory_iterator(installed.work / "out")) archive = archive || e.path().string().ends_with(".tar.gz");
  EXPECT_TRUE(archive);
}

TEST(LauncherHandOver, CommandLineHandsOverJoinedLabelsAndWholeTimes) {
  TESTKIT_REQUIRE_MOUNT_NS();
  Installed installed;
  installed.root.write("bin/status", "4");
  testkit::MountPlan plan;
  plan.tmpfs = {"/opt"};
  plan.binds = {{installed.root.path(), "/opt/vela-telemetry"}};
  testkit::RunOptions opts;
  opts.env["LD_LIBRARY_PATH"] = std::nullopt;
  opts.env["VELA_TELEMETRY_LOGGER_DIR"] = installed.work.path().string();
  opts.cwd = installed.work.path();
  auto r = testkit::run_in_mount_ns({testkit::bin("vela-telemetry").string(), "gleanix", "collect", "-c",
                                     installed.config.string(), "-l", "a", "-l", "b", "-s", "1700000000123.5"},
                                    plan, opts);
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_EQ(r.out, "args:collect --config " + installed.config.string() +
                       " --labels a,b --start-time 1700000000123\nLD_LIBRARY_PATH=/opt/vela-telemetry/bin\n");
}

TEST(LauncherHandOver, CommandLineCollectsInProcessWithoutTheNativeProgram) {
  TESTKIT_REQUIRE_MOUNT_NS();
  testkit::TempDir work;
  work.write("logs/app.log", "token=abc\n");
  auto config = work.write("conf.yaml", "collector:\n  outputLocation: " + (work / "out").string() +
                                            "\n  compressFormat: tar\n  rules: [{pattern: 'token=\\w+', replacement: 'token=?'}]\n"
                                            "  files: [{label: app, useFullPath: false, path: " + (work / "logs/app.log").string() + "}]\n");
  testkit::MountPlan plan;
  plan.tmpfs = {"/opt"};
  testkit::RunOptions opts;
  opts.env["VELA_TELEMETRY_LOGGER_DIR"] = work.path().string();
  opts.cwd = work.path();
  auto r = testkit::run_in_mount_ns({testkit::bin("vela-telemetry").string(), "gleanix", "collect", "-c", config.string()}, plan, opts);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Execution time: "), std::string::npos) << r.out;
  std::vector<fs::path> archives;
  for (const auto& e : fs::directory_iterator(work / "out")) archives.push_back(e.path());
  ASSERT_EQ(archives.size(), 1u);
  auto listed = testkit::run({"/usr/bin/tar", "-xOf", archives[0].string(), "--wildcards", "*/app/app.log"});
  EXPECT_EQ(listed.out, "token=?\n") << listed.err;
}
