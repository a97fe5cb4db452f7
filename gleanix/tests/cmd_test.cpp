// The collect command end to end: flags, standard output, exit status, the log file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>

#include "cmd/collect.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace gleanix::cmd {
namespace {

namespace fs = std::filesystem;
using testkit::lines;

// SplitLabels splits at every comma and trims nothing: an empty flag gives no labels, yet ","
// gives two empty ones and "a,,b" gives three, the middle one empty.
TEST(SplitLabels, CommasOnlyNothingTrimmed) {
  struct Case {
    std::string flag;
    std::vector<std::string> labels;
  } cases[] = {
      {"", {}},
      {"app", {"app"}},
      {"a,,b", {"a", "", "b"}},
      {" a , b", {" a ", " b"}},
      {",", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLabels(c.flag), c.labels) << c.flag;
}

// Each duration is written with the largest units that fit and trailing zeros dropped: 64250 ms is
// 1 minute and 4.25 seconds, giving 1m4.25s, while 2 hours and 1 second keep the zero minutes as
// 2h0m1s.
TEST(FormatDuration, CompactUnits) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string text;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {milliseconds(850), "850ms"},
      {nanoseconds(46066429), "46.066429ms"},
      {milliseconds(64250), "1m4.25s"},
      {hours(2) + seconds(1), "2h0m1s"},
      {seconds(1), "1s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {-milliseconds(5), "-5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

class CollectRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("logs/app.log", "user a@b.com from 10.1.2.3\n");
    dir_.write("logs/.hidden.log", "token 1234567890\n");
  }
  fs::path config(const std::string& body, const std::string& name = "c.yaml") { return dir_.write(name, body); }
  // The binary path goes first and the working folder defaults to the temporary folder, so
  // relative config names and outputLocation resolve inside it.
  testkit::RunResult run(std::vector<std::string> args, testkit::RunOptions opts = {}) {
    args.insert(args.begin(), testkit::bin("gleanix").string());
    if (opts.cwd.empty()) opts.cwd = dir_.path();
    return testkit::run(args, opts);
  }
  std::string workingConfig() const {
    return "collector:\n"
           "  outputLocation: out\n"
           "  fileRelativePrefix: ${configFileFolder}\n"
           "  rules:\n"
           "    - pattern: '\\d+\\.\\d+\\.\\d+\\.\\d+'\n"
           "  files:\n"
           "    - label: app\n"
           "      path: logs/*.log\n";
  }
  // Lists the .tar.gz files directly in `folder`, not in subfolders; a missing folder gives an
  // empty list instead of an exception from directory_iterator.
  std::vector<fs::path> archives(const fs::path& folder) const {
    std::vector<fs::path> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().string().ends_with(".tar.gz")) out.push_back(e.path());
    }
    return out;
  }
  testkit::TempDir dir_{"gleanix-cmd"};
};

// Every failure before the run starts must print exactly one line and exit with status 1 and no
// signal; `line` is a regular expression, so parentheses and brackets in the expected text are
// escaped.
TEST_F(CollectRun, ErrorsBeforeTheRunPrintOneLineAndExit1) {
  config("collector:\n  fileLimitBytes: lots\n", "typed.yaml");
  config("collector: [\n", "broken.yaml");
  config("- a\n", "list.yaml");
  config("collector:\n  rules:\n    - replacement: x\n", "nopattern.yaml");
  config("collector:\n  rules:\n    - pattern: '(a'\n", "badpattern.yaml");
  config("collector:\n  bytesBufferSizeForAnonymiziation: 0\n", "chunk.yaml");
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the whole output, or a regular expression for it
  } cases[] = {
      {{"collect"}, "Configuration file argument is required!"},
      {{"collect", "--config", ""}, "Configuration file argument is required!"},
      {{"collect", "-labels", "a", "-s", "5"}, "Configuration file argument is required!"},
      {{"collect", "-c", "missing.yaml"}, "Configuration error: stat missing.yaml: no such file or directory"},
      {{"collect", "--config=typed.yaml"},
       R"(Configuration error: "collector.fileLimitBytes" must be a non-negative whole number, got string "lots")"},
      {{"collect", "-config", "broken.yaml"}, "yaml-cpp: error at line .*"},
      {{"collect", "-c", "list.yaml"}, "yaml: the document root must be a mapping"},
      {{"collect", "-c", "nopattern.yaml"}, R"(Configuration error: "collector.rules\[0\].pattern" is required)"},
      {{"collect", "-c", "badpattern.yaml"},
       R"(Configuration error: "collector.rules\[0\].pattern": cannot compile pattern "\(a" at offset 2: missing \))"},
      {{"collect", "-c", "chunk.yaml"}, R"(Configuration error: "collector.bytesBufferSizeForAnonymiziation" must be a positive whole number, got integer 0)"},
      {{"collect", "-c", "."}, "read \\.: is a directory"},
  };
  // The last argument names the case in failure messages.
  for (const auto& c : cases) {
    const auto result = run(c.args);
    EXPECT_EQ(result.signal, 0) << c.args.back();
    EXPECT_EQ(result.exit_code, 1) << c.args.back();
    const auto out = lines(result.out);
    ASSERT_EQ(out.size(), 1u) << result.out;
    EXPECT_TRUE(std::regex_match(out[0], std::regex(c.line))) << out[0];
  }
}

// For flags the parser rejects, the help is printed between a first line "Invalid command line:
// <error>" and a last line holding the error alone; the help text is matched word for word,
// closing brace included.
TEST_F(CollectRun, RejectedFlagValuesShowTheHelpAndExit1) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"collect", "-s", "abc"}, {"collect", "--end-time=1.5"}, {"collect", "--nope"},
        {"collect", "-c"}}) {
    const auto result = run(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.signal, 0);
    const auto out = lines(result.out);
    ASSERT_GE(out.size(), 3u);
    EXPECT_NE(result.out.find("Unix epoh end timestamp for filtering files}"), std::string::npos) << "the help";
    EXPECT_EQ("Invalid command line: " + out.back(), out.front()) << "complaint first, error text last";
  }
}

// -v and --version print the same line; --help, help and no arguments all show the top-level help,
// help collect equals collect --help, and an unknown command exits with 1.
TEST_F(CollectRun, HelpAndVersion) {
  auto version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "gleanix version 0.4.36\n");
  EXPECT_EQ(run({"-v"}).out, version.out);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"help"}, {}}) {
    auto help = run(args);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("CLI tool for collecting and redacting files"), std::string::npos);
    EXPECT_NE(help.out.find("Collect, archive and redact files based on configuration"), std::string::npos);
  }
  auto collectHelp = run({"collect", "--help"});
  EXPECT_EQ(collectHelp.exit_code, 0);
  for (const char* text : {"YAML configuration file for file collection", "Comma separated labels for filtering",
                           "Unix epoh start timestamp for filtering files", "-c, --config", "-l, --labels",
                           "-s, --start-time", "-e, --end-time"}) {
    EXPECT_NE(collectHelp.out.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(run({"help", "collect"}).out, collectHelp.out);
  EXPECT_EQ(run({"frobnicate"}).exit_code, 1);
}

// A successful run prints exactly two lines and leaves one archive named by the run timestamp, the
// host name and workspace index 0, with the tmp staging folder removed.
TEST_F(CollectRun, SuccessPrintsTwoLinesWritesTheArchiveAndLogsJsonLines) {
  config(workingConfig());
  const auto result = run({"collect", "-c", "c.yaml"});
  ASSERT_EQ(result.exit_code, 0) << result.out;
  const auto out = lines(result.out);
  ASSERT_EQ(out.size(), 2u) << result.out;
  EXPECT_EQ(out[0], "Starting file collection.");
  EXPECT_TRUE(std::regex_match(out[1], std::regex(R"(SUCCESS - Execution time: [0-9.]+(ns|µs|ms|s))"))) << out[1];
  const auto made = archives(dir_ / "out");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(std::regex_match(made[0].filename().string(), std::regex(R"(\d{4}(-\d\d){5}-\d{6}-.+-0\.tar\.gz)")));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "tmp"));

  // The log lies in the working folder when /var/log/vela-telemetry is absent (as on this machine,
  // or a private mount namespace would be needed).
  if (fs::exists("/var/log/vela-telemetry")) GTEST_SKIP() << "the log folder exists here";
  const auto log = lines(testkit::read_file(dir_ / "gleanix.log"));
  ASSERT_FALSE(log.empty());
  // Every log line must match this layout, with the level, msg and time keys in that order, and
  // must also parse as JSON.
  const std::regex layout(R"re(\{"level":"(debug|info|error)","msg":".*","time":"\d\d [A-Z][a-z]{2} \d\d \d\d:\d\d \S+"\})re");
  for (const auto& line : log) {
    EXPECT_TRUE(std::regex_match(line, layout)) << line;
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
  EXPECT_NE(testkit::read_file(dir_ / "gleanix.log").find("\"msg\":\"Found file: " + (dir_ / "logs/.hidden.log").string()),
            std::string::npos);
}

// A configuration without files fails after the start line: FAILED with the duration, then the
// error text on its own line, and exit status 1.
TEST_F(CollectRun, FailedCollectionPrintsFailedThenTheError) {
  config("collector:\n  outputLocation: out\n");
  const auto result = run({"collect", "-c", "c.yaml"});
  EXPECT_EQ(result.exit_code, 1);
  const auto out = lines(result.out);
  ASSERT_EQ(out.size(), 3u) << result.out;
  EXPECT_EQ(out[0], "Starting file collection.");
  EXPECT_TRUE(std::regex_match(out[1], std::regex(R"(FAILED - Execution time: \S+)"))) << out[1];
  EXPECT_EQ(out[2], "Not found any files to process!");

  // substr(11) drops "collector:\n" so requiredDiskSpaceRatio sits in the same mapping as the
  // working keys; the ratio is so large that the run stops on the free-space check.
  config("collector:\n  requiredDiskSpaceRatio: 1.0e15\n" + workingConfig().substr(11));
  const auto disk = run({"collect", "-c", "c.yaml"});
  EXPECT_EQ(disk.exit_code, 1);
  EXPECT_TRUE(std::regex_match(lines(disk.out).back(),
                               std::regex(R"(Not enough free disk space for file collection - free: \d+, required: \d+)")))
      << disk.out;
}

// Two labels share app.log and a workspace size limit is set; each case reruns the collection with
// other flags and counts the archives made.
TEST_F(CollectRun, LabelAndTimeFlagsSelectFiles) {
  config("collector:\n  workspaceLimitBytes: 1000000\n" + workingConfig().substr(11) +
         "    - label: other\n      path: logs/app.log\n");
  struct Case {
    std::vector<std::string> flags;
    int exitCode;
    size_t archives;
  } cases[] = {
      {{"-l", "nope"}, 1, 0},                         // no label selected: nothing to process
      {{"--labels", "other"}, 0, 1},
      {{"-s", "9999999999999"}, 0, 0},                // every file older than the start: empty plan, success
      {{"-e", "1"}, 0, 1},                            // the end bound alone excludes nothing here
      {{"--start-time=1", "--end-time=9999999999999"}, 0, 1},
  };
  // A label nobody defines ends as nothing found with status 1, whereas a start time later than
  // every file still exits 0 with no archive; -e 1 keeps all files because the end bound is
  // compared with a creation time the ordinary Linux status query does not report.
  for (const auto& c : cases) {
    // The output folder is removed first so each case counts only its own archives.
    fs::remove_all(dir_ / "out");
    std::vector<std::string> args{"collect", "-c", "c.yaml"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto result = run(args);
    EXPECT_EQ(result.exit_code, c.exitCode) << c.flags[0] << "\n" << result.out;
    EXPECT_EQ(archives(dir_ / "out").size(), c.archives) << c.flags[0];
  }
}

// 'l*' matches only the logs folder, which is not a regular file, yet the run still exits 0 and
// ends with SUCCESS.
TEST_F(CollectRun, EveryFileFailingStillSucceeds) {
  config("collector:\n  outputLocation: out\n  fileRelativePrefix: ${configFileFolder}\n  files:\n"
         "    - label: dirs\n      path: 'l*'\n");
  const auto result = run({"collect", "-c", "c.yaml"});
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(lines(result.out).back().rfind("SUCCESS - Execution time: ", 0), 0u);
}

TEST_F(CollectRun, BareNameInvocationUsesTheWorkingFolderAsExecutableFolder) {
  // ${executableDirParent} is the parent of the folder the program was started from.
  fs::create_directories(dir_ / "x" / "y");
  fs::create_directories(dir_ / "x" / "logs");
  testkit::write_file(dir_ / "x" / "logs" / "a.log", "a\n");
  config("collector:\n  outputLocation: out\n  fileRelativePrefix: ${executableDirParent}\n  files:\n"
         "    - label: app\n      path: logs/*.log\n");
  testkit::RunOptions opts;
  opts.cwd = dir_ / "x" / "y";
  opts.argv0 = "gleanix";
  // The config is given by absolute path because the working folder is no longer the temporary
  // folder.
  const auto result = run({"collect", "-c", (dir_ / "c.yaml").string()}, opts);
  ASSERT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(archives(dir_ / "x" / "out").size(), 1u);
}

}  // namespace
}  // namespace gleanix::cmd
