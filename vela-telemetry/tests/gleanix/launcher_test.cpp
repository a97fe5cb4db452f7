#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <thread>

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
    bool dry_run;
    std::vector<std::string> tail;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false, {}},
      {"a,b", std::nullopt, std::nullopt, false, {"--labels", "a,b"}},
      {"", 0.0, 0.0, false, {}},  // empty labels and zero times are not passed
      {std::nullopt, 1700000000123.9, std::nullopt, false, {"--start-time", "1700000000123"}},
      {"x", 5.0, 1700000000999.99, false, {"--labels", "x", "--start-time", "5", "--end-time", "1700000000999"}},
      {"x", std::nullopt, std::nullopt, true, {"--labels", "x", "--dry-run"}},
  };
  // Every expected list starts with the program, "collect", "--config" and the path; only the tail
  // varies. Fractional milliseconds are cut, not rounded: 1700000000123.9 becomes 1700000000123.
  for (const auto& c : cases) {
    std::vector<std::string> expected{"/p/gleanix", "collect", "--config", "rel/conf.yaml"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(native_command("/p/gleanix", "rel/conf.yaml", c.labels, c.start, c.end, c.dry_run), expected);
  }
}

TEST(Launcher, ElapsedTimeReadsLikeADuration) {
  using std::chrono::microseconds;
  // 3250000 µs is 3.25 s, shown with six fraction digits. 3723000000 µs is 3723 s, or 1 h 2 min 3
  // s, with no fraction because it is zero. 90061000001 µs is 86400 s plus 3661 s plus 1 µs, which
  // adds the day prefix.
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
    // The tmpfs hides whatever the host keeps in /opt, so only the bound test install is visible.
    plan.tmpfs = {"/opt"};
    plan.binds = {{root.path(), "/opt/vela-telemetry"}};
    plan.binds.insert(plan.binds.end(), extra_binds.begin(), extra_binds.end());
    testkit::RunOptions opts;
    opts.env["LD_LIBRARY_PATH"] = ld_path;
    opts.cwd = work.path();
    // The driver comes first, then the config path and, optionally, labels, start and end times.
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
      // An empty element would search the working folder for libraries first.
      {{"C"}, "", "0", "KILL", "collect --config C", "/opt/vela-telemetry/bin", 128 + 9},
      {{"C"}, std::nullopt, "0", "TERM", "collect --config C", "/opt/vela-telemetry/bin", 128 + 15},
  };
  // The install is rebuilt per case, so status and signal files never carry over. The cases expect
  // "-" labels and "0" times to add nothing. A given LD_LIBRARY_PATH should keep its value with
  // the install's bin folder appended; an unset or empty one should give the bin folder alone.
  for (const auto& c : cases) {
    Installed installed;
    installed.root.write("bin/status", c.status);
    if (!c.signal.empty()) installed.root.write("bin/signal", c.signal);
    std::vector<std::string> args = c.args;
    args[0] = installed.config.string();
    auto r = installed.run(args, c.ld_path);
    std::string expected_args = c.expected_args;
    // find(" C") hits the space before the config value, because no earlier part of these lines
    // contains " C".
    expected_args.replace(expected_args.find(" C"), 2, " " + installed.config.string());
    EXPECT_EQ(r.exit_code, c.expected_exit) << r.out << r.err;
    EXPECT_EQ(r.out, "args:" + expected_args + "\nLD_LIBRARY_PATH=" + c.expected_ld + "\n") << r.err;
  }
}

TEST(LauncherHandOver, ProgramThatCannotStartIsAClearError) {
  TESTKIT_REQUIRE_MOUNT_NS();
  Installed installed;
  ::chmod((installed.root / "bin/gleanix").c_str(), 0644);
  // Mode 0644 removes execute permission, so the start fails. The driver must exit 1 and name the
  // program along with the system's error text.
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
  fs::create_directories(work / "folder.yaml");
  auto fifo = work / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The literal holds an embedded NUL, so its length of 25 (22 text characters plus three bytes)
  // is passed explicitly. Without it, construction from a C string would stop at the NUL.
  auto binary = work.write("binary.yaml", std::string("collector:\n  files: []\0\x01\x02", 25));
  // Ten aliases per level, six levels: a few hundred bytes that expand past a million values.
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // l0 holds 10 scalars and each level lists the one before 10 times, so l6 expands to 10^7
  // scalars, past the 1000000 limit in the expected message.
  for (int level = 1; level <= 6; ++level) {
    std::string prev = "*l" + std::to_string(level - 1);
    bomb += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + prev;
    for (int i = 1; i < 10; ++i) bomb += ", " + prev;
    bomb += "]\n";
  }
  auto alias_bomb = work.write("bomb.yaml", bomb + "collector: {outputLocation: out, files: []}\n");
  // Each alias names the one before: shallow lines, a tree 1,100 levels deep.
  std::string chain = "a0: &a0 [x]\n";
  // a1100 wraps a0 in 1100 more one-element lists, which exceeds the 1000-level limit.
  for (int i = 1; i <= 1100; ++i) chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
  auto deep = work.write("deep.yaml", chain);
  struct Case {
    std::string config;
    std::string message;
    bool names_file = true;
  } cases[] = {
      {(work / "missing.yaml").string(), "Cannot read the configuration file"},
      {not_yaml.string(), "Invalid configuration file"},
      {no_output.string(), "'outputLocation' is required", false},
      {(work / "folder.yaml").string(), "it is a folder"},
      {fifo.string(), "not a regular file"},
      {binary.string(), "not a text file"},
      {alias_bomb.string(), "more than 1000000 values"},
      {deep.string(), "more than 1000 levels"},
  };
  for (const auto& c : cases) {
    testkit::RunOptions opts;
    // The limit bounds cases that could hang, such as the FIFO: opening one for reading blocks
    // until a writer appears.
    opts.timeout = std::chrono::seconds(30);
    auto r = testkit::run({GLEANIX_RUN_DRIVER, c.config}, opts);
    EXPECT_EQ(r.exit_code, 1) << c.config;
    // Each problem must yield exactly one stderr line. Only the missing-outputLocation case is
    // exempt from naming the path.
    EXPECT_EQ(testkit::lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.names_file) {
      EXPECT_NE(r.err.find(c.config), std::string::npos) << "the line names the file: " << r.err;
    }
  }
  // A file without a collector section is no error: the run succeeds and still reports its time.
  auto none = work.write("empty.yaml", "other: 1\n");
  auto r = testkit::run({GLEANIX_RUN_DRIVER, none.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Execution time: "), std::string::npos) << r.out;
}

TEST(LauncherHandOver, HostNameComesFromTheReverseLookup) {
  TESTKIT_REQUIRE_MOUNT_NS();
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
  // NUL-terminated even if it is truncated.
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  const std::string system_name = name;
  if (system_name.find('.') != std::string::npos) GTEST_SKIP() << "the host name is already qualified";
  testkit::TempDir etc;
  // "hosts: files" limits lookups to the bound /etc/hosts, so the result depends only on which of
  // the two files is mounted.
  auto nsswitch = etc.write("nsswitch.conf", "hosts: files\n");
  auto with_name = etc.write("hosts-good", "127.0.0.1 " + system_name + ".cluster.example " + system_name + "\n");
  auto without = etc.write("hosts-bad", "127.0.0.1 localhost\n");
  for (bool resolvable : {true, false}) {
    Installed installed;
    // Without the native program the collection runs in-process, and the test checks its archive
    // name.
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
      // Without a qualified name the run must fail, and the message must include the short host
      // name.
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
  // Running the native collector directly first means a failure below points at the hand-over
  // rather than the collector itself.
  auto direct = testkit::run({native.string(), "collect", "--config", installed.config.string()});
  if (direct.exit_code != 0) GTEST_SKIP() << "the native collector does not collect yet: " << direct.out << direct.err;
  // The direct run's output is removed, so only the launcher's archive is counted.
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

TEST(LauncherHandOver, DryRunIsTheNativeCollectorsAndNeverCollectsInProcess) {
  TESTKIT_REQUIRE_MOUNT_NS();
  const fs::path native = testkit::bin("gleanix");
  if (!fs::exists(native)) GTEST_SKIP() << "the native collector is not built";
  testkit::TempDir root{"opt-vela"};
  fs::create_directories(root / "bin");
  fs::copy_file(native, root / "bin/gleanix");
  testkit::TempDir work;
  auto log = work.write("logs/a.log", "user=alice@example.com\n");
  const std::string collector = "collector:\n  outputLocation: " + (work / "out").string() + "\n  files: [{label: a, path: " +
                                log.string() + "}]\n";
  work.write("native.yaml", collector);
  work.write("forwarding.yaml", collector + "  fluentProcessor: {port: 1}\n");
  struct Case {
    const char* name;
    const char* config;
    bool installed;
    int exit_code;
    std::string output;  // on standard output (exit 0) or standard error (exit 1)
  } cases[] = {
      {"handed to the native collector", "native.yaml", true, 0, "DRY RUN - Execution time: "},
      {"no native collector", "native.yaml", false, 1, "the native collector /opt/vela-telemetry/bin/gleanix is not installed"},
      {"a forwarder makes it in-process", "forwarding.yaml", true, 1, "'fluentProcessor' runs in-process, which has no dry run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::MountPlan plan;
    plan.tmpfs = {"/opt"};
    // Without the bind, the tmpfs leaves /opt empty, so the native collector is absent.
    if (c.installed) plan.binds = {{root.path(), "/opt/vela-telemetry"}};
    testkit::RunOptions opts;
    opts.env["VELA_TELEMETRY_LOGGER_DIR"] = work.path().string();
    opts.cwd = work.path();
    auto r = testkit::run_in_mount_ns({testkit::bin("vela-telemetry").string(), "gleanix", "collect", "-c",
                                       (work / c.config).string(), "--dry-run"},
                                      plan, opts);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    // Success text is expected on stdout and failure text on stderr, so the search uses the stream
    // that matches the expected exit code.
    EXPECT_NE((c.exit_code == 0 ? r.out : r.err).find(c.output), std::string::npos) << r.out << r.err;
    if (c.exit_code == 0) {
      EXPECT_NE(r.out.find("a.log"), std::string::npos) << r.out;  // the plan names the file
    }
    EXPECT_FALSE(fs::exists(work / "out")) << "a dry run writes nothing";
  }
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
  // No bind means no native program, so this collects in-process; the rule should turn token=abc
  // into token=?.
  auto r = testkit::run_in_mount_ns({testkit::bin("vela-telemetry").string(), "gleanix", "collect", "-c", config.string()}, plan, opts);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Execution time: "), std::string::npos) << r.out;
  std::vector<fs::path> archives;
  for (const auto& e : fs::directory_iterator(work / "out")) archives.push_back(e.path());
  ASSERT_EQ(archives.size(), 1u);
  auto listed = testkit::run({"/usr/bin/tar", "-xOf", archives[0].string(), "--wildcards", "*/app/app.log"});
  EXPECT_EQ(listed.out, "token=?\n") << listed.err;
}

namespace {

// Waits for a file that another process writes, and returns its content.
std::string wait_for_file(const fs::path& path, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Existence is checked without throwing, since the other process may be creating the file at
    // that moment.
    std::error_code ec;
    if (fs::exists(path, ec)) {
      std::string content = testkit::read_file(path);
      // Content counts only once it ends in a newline, so a file caught mid-write is read again
      // later. The newline is stripped.
      if (!content.empty() && content.back() == '\n') return content.substr(0, content.size() - 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // An empty result means the limit passed; callers treat that as failure.
  return {};
}

// A stand-in that notes its parent (the launcher), then waits to be stopped; with `trap` it
// notes the signal it got and exits 7, without it the signal ends it.
std::string stoppable_stand_in(bool trap) {
  std::string script = "#!/bin/sh\nhere=$(dirname \"$0\")\n";
  if (trap) {
    // The sleep runs in the background while the shell waits on it. sh defers a trap until a
    // foreground command ends, but wait returns as soon as a trapped signal arrives. The traps are
    // set before the pid is written, so any signal sent after the test reads it is caught.
    script += "stop() { echo \"$1\" > \"$here/received\"; kill $sleeper; exit 7; }\n"
              "trap 'stop TERM' TERM\ntrap 'stop INT' INT\n"
              "sleep 20 & sleeper=$!\necho $PPID > \"$here/launcher.pid\"\nwait $sleeper\nexit 0\n";
  } else {
    // exec replaces the shell with sleep in the same process, so the signal's default action ends
    // it.
    script += "echo $PPID > \"$here/launcher.pid\"\nexec sleep 20\n";
  }
  return script;
}

}  // namespace

TEST(LauncherHandOver, StopSignalsArePassedOnAndWaitedFor) {
  TESTKIT_REQUIRE_MOUNT_NS();
  struct Case {
    int signal;
    bool trap;
    int expected_exit;
    std::string received;
  } cases[] = {
      {SIGTERM, true, 7, "TERM"},
      {SIGINT, true, 7, "INT"},
      {SIGTERM, false, 128 + SIGTERM, ""},
      {SIGINT, false, 128 + SIGINT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.signal) + (c.trap ? " trapped" : " default"));
    Installed installed;
    auto program = installed.root.write("bin/gleanix", stoppable_stand_in(c.trap));
    ::chmod(program.c_str(), 0755);
    testkit::MountPlan plan;
    plan.tmpfs = {"/opt"};
    plan.binds = {{installed.root.path(), "/opt/vela-telemetry"}};
    testkit::RunOptions opts;
    opts.env["VELA_TELEMETRY_LOGGER_DIR"] = installed.work.path().string();
    opts.cwd = installed.work.path();
    opts.timeout = std::chrono::seconds(60);
    testkit::RunResult r;
    std::thread launcher([&] {
      r = testkit::run_in_mount_ns({testkit::bin("vela-telemetry").string(), "gleanix", "collect", "-c", installed.config.string()},
                                   plan, opts);
    });
    const std::string pid = wait_for_file(installed.root / "bin/launcher.pid");
    ASSERT_FALSE(pid.empty()) << "the stand-in did not start";
    ASSERT_EQ(::kill(std::stoi(pid), c.signal), 0);
    launcher.join();
    EXPECT_EQ(r.signal, 0) << "the launcher itself must not die of the signal";
    EXPECT_EQ(r.exit_code, c.expected_exit) << r.out << r.err;
    if (!c.received.empty()) {
      EXPECT_EQ(wait_for_file(installed.root / "bin/received", std::chrono::seconds(1)), c.received);
    }
  }
}

TEST(LauncherHandOver, UnreadableConfigurationIsOneClearLine) {
  testkit::TempDir work;
  auto config = work.write("conf.yaml", "collector: {}\n");
  ::chmod(config.c_str(), 0);
  ::chmod(work.path().c_str(), 0755);
  // The file has mode 0 while its folder stays 0755, so the path can be reached but the file
  // cannot be read.
  std::vector<std::string> argv{GLEANIX_RUN_DRIVER, config.string()};
  // Root reads any file: run as nobody instead.
  if (::geteuid() == 0) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  auto r = testkit::run(argv);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(testkit::lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find(config.string()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

TEST(LauncherHandOver, CommandLineRefusesAFolderAsConfiguration) {
  testkit::TempDir work;
  fs::create_directories(work / "conf.d");
  testkit::RunOptions opts;
  opts.env["VELA_TELEMETRY_LOGGER_DIR"] = work.path().string();
  opts.cwd = work.path();
  auto r = testkit::run({testkit::bin("vela-telemetry").string(), "gleanix", "collect", "--config", (work / "conf.d").string()}, opts);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(testkit::lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find((work / "conf.d").string()), std::string::npos) << r.err;
  // A folder must be rejected outright, not treated as a configuration with nothing to collect.
  EXPECT_EQ(r.out.find("nothing to collect"), std::string::npos) << r.out;
}

TEST(LauncherFallback, TwoCollectionsIntoOneOutputFolderBothSucceed) {
  TESTKIT_REQUIRE_MOUNT_NS();
  testkit::TempDir work;
  const fs::path out = work / "out";
  work.write("logs/first.log", "first\n");
  work.write("logs/second.log", "second\n");
  // The second run holds still after copying its files, until the first run has finished.
  auto hold = work.write("hold.sh", "#!/bin/sh\necho held > '" + (work / "holding").string() + "'\nwhile [ ! -e '" +
                                        (work / "go").string() + "' ]; do sleep 0.05; done\n");
  ::chmod(hold.c_str(), 0755);
  auto config = [&](const std::string& label, const std::string& extra) {
    return work.write(label + ".yaml", "collector:\n  outputLocation: " + out.string() + "\n  compressFormat: tar\n" + extra +
                                           "  files: [{label: " + label + ", useFullPath: false, path: " +
                                           (work / "logs" / (label + ".log")).string() + "}]\n");
  };
  auto first = config("first", "");
  auto second = config("second", "  processFilesFolderScript: " + hold.string() + "\n");
  testkit::MountPlan plan;
  plan.tmpfs = {"/opt"};  // no native collector: both collect in-process
  testkit::RunOptions opts;
  opts.cwd = work.path();
  opts.timeout = std::chrono::seconds(60);
  testkit::RunResult second_result;
  // The second run starts first and holds once its files are copied. The first run then goes from
  // start to finish while the second is still mid-run.
  std::thread second_run([&] { second_result = testkit::run_in_mount_ns({GLEANIX_RUN_DRIVER, second.string()}, plan, opts); });
  // held is only asserted at the end, so the first run goes ahead even if the hold is never
  // reached.
  const bool held = !wait_for_file(work / "holding", std::chrono::seconds(30)).empty();
  auto first_result = testkit::run_in_mount_ns({GLEANIX_RUN_DRIVER, first.string()}, plan, opts);
  testkit::write_file(work / "go", "");
  second_run.join();
  EXPECT_TRUE(held) << "the second run never reached its hold";
  EXPECT_EQ(first_result.exit_code, 0) << first_result.out << first_result.err;
  EXPECT_EQ(second_result.exit_code, 0) << second_result.out << second_result.err;
  std::vector<std::string> contents;
  for (const auto& e : fs::directory_iterator(out)) {
    ASSERT_TRUE(e.path().string().ends_with(".tar")) << e.path();
    auto listed = testkit::run({"/usr/bin/tar", "-xOf", e.path().string(), "--wildcards", "*.log"});
    contents.push_back(listed.out);
  }
  // The folder's listing order is not fixed, so the contents are sorted before comparing.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"first\n", "second\n"}));
  EXPECT_FALSE(fs::exists(out / "tmp")) << "the last run out removes the temporary folder";
}

TEST(LauncherFallback, StopSignalRemovesTheUnfinishedWorkspace) {
  TESTKIT_REQUIRE_MOUNT_NS();
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    testkit::TempDir work;
    const fs::path out = work / "out";
    work.write("logs/a.log", "password=hunter2\n");
    work.write("logs/b.log", "password=hunter2\n");
    // The per-file hook notes the collecting process, then holds it mid-run until told to go on.
    auto hold = work.write("hold.sh", "#!/bin/sh\necho $PPID > '" + (work / "collector.pid").string() + "'\nwhile [ ! -e '" +
                                          (work / "go").string() + "' ]; do sleep 0.05; done\n");
    ::chmod(hold.c_str(), 0755);
    // The glob matches both log files, so more than one file is in the run when the hook holds it.
    auto config = work.write("conf.yaml", "collector:\n  outputLocation: " + out.string() + "\n  processFileScript: " +
                                              hold.string() + "\n  rules: [{pattern: 'password=\\w+', replacement: x}]\n" +
                                              "  files: [{label: a, path: " + (work / "logs/*.log").string() + "}]\n");
    testkit::MountPlan plan;
    plan.tmpfs = {"/opt"};
    testkit::RunOptions opts;
    opts.cwd = work.path();
    opts.timeout = std::chrono::seconds(60);
    testkit::RunResult r;
    std::thread run([&] { r = testkit::run_in_mount_ns({GLEANIX_RUN_DRIVER, config.string()}, plan, opts); });
    const std::string pid = wait_for_file(work / "collector.pid");
    ASSERT_FALSE(pid.empty()) << "the collection did not start";
    // The workspace must exist while the run is held, so its absence later can only come from
    // handling the stop.
    ASSERT_TRUE(fs::exists(out / "tmp")) << "mid-run, the workspace is there";
    ASSERT_EQ(::kill(std::stoi(pid), signal), 0);
    // go is written after the signal, so the signal is already pending when the hook lets the run
    // continue.
    testkit::write_file(work / "go", "");
    run.join();
    EXPECT_EQ(r.signal, 0) << "the run must end by itself";
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // The message must carry the signal number, for example "stopped by signal 15" for SIGTERM on
    // Linux.
    EXPECT_NE(r.err.find("stopped by signal " + std::to_string(signal)), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out / "tmp")) << "the unfinished workspace stays behind";
    EXPECT_TRUE(fs::is_empty(out)) << "no archive of a stopped run";
  }
}
