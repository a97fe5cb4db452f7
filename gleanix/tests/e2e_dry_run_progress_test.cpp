// The dry run against the real run on the same files (same workspaces, files and archive names,
// nothing written), its refusals against the real run's, and the progress line: shown in a
// pseudo-terminal, absent when standard error is a pipe or when switched off.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;
using gleanix_e2e::archivesIn;
using gleanix_e2e::member;

namespace {

// Workspace index -> (archive name without the run time stamp, source files).
using Layout = std::map<std::string, std::pair<std::string, std::set<std::string>>>;

// "<timestamp>-<host>-<index>.tar.gz" without the time stamp, and the index.
std::pair<std::string, std::string> untimed(const std::string& archiveName) {
  // Group 2 is everything after the stamp up to ".tar.gz", and group 3 is the trailing digits. The
  // greedy ".*" still leaves the last "-digits" for group 3, so "<stamp>-a-b-1.tar.gz" gives
  // {"a-b-1", "1"}.
  static const std::regex stamp(R"(\d{4}(-\d{2}){5}-\d{6}-(.*-(\d+))\.tar\.gz)");
  std::smatch m;
  // A name that does not fit keeps the name whole and gets index "?", so the layouts will differ
  // and the comparison fails visibly.
  if (!std::regex_match(archiveName, m, stamp)) return {archiveName, "?"};
  return {m[2].str(), m[3].str()};
}

// Reads the dry-run report. A "Workspace" line opens a new current index, named by the archive
// file after the last slash. Each line indented by four spaces is a source file of the workspace
// opened last.
Layout dryRunLayout(const std::string& out) {
  Layout layout;
  static const std::regex workspace(R"(Workspace \S+: \d+ files, \d+ bytes -> .*/([^/]+))");
  std::string current;
  for (const auto& line : testkit::lines(out)) {
    std::smatch m;
    if (std::regex_match(line, m, workspace)) {
      auto [name, index] = untimed(m[1].str());
      current = index;
      layout[current].first = name;
    } else if (line.rfind("    ", 0) == 0) {
      std::string file = line.substr(4);
      const auto cut = file.find(" (cut to its last ");
      // The " (cut to its last N lines)" note is stripped so the path equals the one the real run
      // writes to its metadata.
      if (cut != std::string::npos) file.resize(cut);
      layout[current].second.insert(file);
    }
  }
  return layout;
}

// Builds the same map from a real run, taking the index from each archive name and the files from
// its gleanix-metadata.json results.
Layout realRunLayout(const fs::path& output) {
  Layout layout;
  for (const auto& archive : archivesIn(output)) {
    auto [name, index] = untimed(archive.filename().string());
    layout[index].first = name;
    const auto doc = nlohmann::json::parse(member(archive, "gleanix-metadata.json"));
    for (const auto& r : doc["results"]) layout[index].second.insert(r["file"].get<std::string>());
  }
  return layout;
}

// Five files are collected, because old.log is excluded. big.log is over fileLimitBytes, so it is
// cut to 5 lines. The workspaceLimitBytes of 100 forces the labels into more than one workspace.
struct Fixture {
  testkit::TempDir dir{"gleanix-plan"};
  fs::path config;
  Fixture() {
    dir.write("logs/app/a.log", "user secret1\n");
    dir.write("logs/app/b.log", "plain\n");
    std::string big;
    // Each line is at least 15 bytes, so 500 lines are far above the 2000-byte file limit.
    for (int i = 0; i < 500; ++i) big += "line " + std::to_string(i) + " secret" + std::to_string(i) + "\n";
    dir.write("logs/app/big.log", big);
    dir.write("logs/sys/syslog", "kernel ok\n");
    dir.write("logs/db/db.log", "db\n");
    dir.write("logs/db/old.log", "excluded\n");
    config = dir.write("collector.yaml", "collector:\n  outputLocation: " + (dir / "out").string() +
                                             "\n  fileLimitBytes: 2000\n  numberOfLinesToKeepOnLimit: 5\n"
                                             "  workspaceLimitBytes: 100\n  files:\n"
                                             "    - label: app\n      path: " + (dir / "logs/app/*.log").string() +
                                             "\n    - label: sys\n      path: " + (dir / "logs/sys/*").string() +
                                             "\n      compress: true\n"
                                             "    - label: db\n      path: " + (dir / "logs/db/*.log").string() +
                                             "\n      excludes: [" + (dir / "logs/db/old.log").string() + "]\n"
                                             "  rules:\n    - pattern: 'secret[0-9]+'\n");
  }
  // Extra arguments come after the config path, e.g. {"--dry-run"} or {"--labels", "nothing"}.
  testkit::RunResult collect(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {testkit::bin("gleanix").string(), "collect", "--config", config.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testkit::run(argv, {.cwd = dir.path()});
  }
};

TEST(DryRun, PlanMatchesWhatTheRealRunThenProducesAndWritesNothing) {
  Fixture fx;
  auto dry = fx.collect({"--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  // The dry run must not even create the output folder.
  EXPECT_FALSE(fs::exists(fx.dir / "out"));
  EXPECT_NE(dry.out.find("/big.log (cut to its last 5 lines)"), std::string::npos) << dry.out;
  EXPECT_TRUE(testkit::lines(dry.out).back().starts_with("DRY RUN - Execution time: ")) << dry.out;
  const Layout planned = dryRunLayout(dry.out);
  // The expected count of two workspaces rests on the 100-byte limit and these file sizes.
  ASSERT_EQ(planned.size(), 2u) << dry.out;  // app crosses the limit alone; sys and db share one

  auto real = fx.collect();
  ASSERT_EQ(real.exit_code, 0) << real.out;
  // Time stamps differ between the two runs, so untimed strips them. Indices, remaining names and
  // file sets must then all be equal.
  EXPECT_EQ(realRunLayout(fx.dir / "out"), planned);
}

// For each case, the dry run and the real run must both exit with 1 and end on the same message.
TEST(DryRun, RefusesWithTheRealRunsMessage) {
  struct Case {
    const char* name;
    std::string extraConfig;
    std::vector<std::string> extraArgs;
    std::string expected;  // start of the last line, the same for both runs
  };
  const std::vector<Case> cases = {
      {"no files for the labels", "", {"--labels", "nothing"}, "Not found any files to process!"},
      {"not enough disk space", "  requiredDiskSpaceRatio: 1.0e15\n", {}, "Not enough free disk space for file collection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps the real run of one case from leaving an output folder for
    // the next.
    Fixture fx;
    // The extra line is indented two spaces, so it becomes one more key of collector after the
    // rules list.
    testkit::write_file(fx.config, testkit::read_file(fx.config) + c.extraConfig);
    auto args = c.extraArgs;
    args.push_back("--dry-run");
    auto dry = fx.collect(args);
    EXPECT_EQ(dry.exit_code, 1) << dry.out;
    EXPECT_TRUE(testkit::lines(dry.out).back().starts_with(c.expected)) << dry.out;
    EXPECT_FALSE(fs::exists(fx.dir / "out"));
    auto real = fx.collect(c.extraArgs);
    EXPECT_EQ(real.exit_code, 1) << real.out;
    EXPECT_TRUE(testkit::lines(real.out).back().starts_with(c.expected)) << real.out;
  }
}

// The progress line appears only when the collector runs in a terminal, and --no-progress or
// GLEANIX_NO_PROGRESS=1 switches it off.
TEST(Progress, OnlyOnATerminalAndOnlyUntilSwitchedOff) {
  struct Case {
    const char* name;
    bool terminal;
    std::string extraArgs;  // for the command line inside the terminal
    // Every case names GLEANIX_NO_PROGRESS, and only the environment case gives it a value.
    std::map<std::string, std::optional<std::string>> env;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"terminal", true, "", {{"GLEANIX_NO_PROGRESS", std::nullopt}}, true},
      {"terminal, option", true, " --no-progress", {{"GLEANIX_NO_PROGRESS", std::nullopt}}, false},
      {"terminal, environment", true, "", {{"GLEANIX_NO_PROGRESS", "1"}}, false},
      {"pipe", false, "", {{"GLEANIX_NO_PROGRESS", std::nullopt}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    testkit::RunResult r;
    if (c.terminal) {
      // script gives the collector a pseudo-terminal for all its streams and copies it out.
      const std::string command = "'" + testkit::bin("gleanix").string() + "' collect --config '" +
                                  fx.config.string() + "'" + c.extraArgs;
      // The command runs under script with -q for quiet, -e to pass on the collector's exit
      // status, -c for the command, and /dev/null as the typescript. The terminal output then
      // arrives in r.out.
      r = testkit::run({"/usr/bin/script", "-qec", command, "/dev/null"}, {.cwd = fx.dir.path(), .env = c.env});
    } else {
      r = testkit::run({testkit::bin("gleanix").string(), "collect", "--config", fx.config.string()},
                       {.cwd = fx.dir.path(), .env = c.env});
      // With plain pipes nothing at all may reach standard error, so no progress is written there.
      EXPECT_EQ(r.err, "");
    }
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The progress line starts with a carriage return, and after the last of the five files it
    // reads "5/5 files, ".
    const bool shown = r.out.find("\r5/5 files, ") != std::string::npos;
    EXPECT_EQ(shown, c.expected) << r.out;
    EXPECT_NE(r.out.find("SUCCESS - Execution time: "), std::string::npos);
  }
}

}  // namespace
