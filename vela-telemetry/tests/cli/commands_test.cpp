// End-to-end runs of the commands that work in this build: --version, utils check-version,
// utils clean, completion; and what they leave in the log file.
#include <regex>

#include "cli_fixture.hpp"
#include "testkit/mount_ns.hpp"

namespace vela::cli::e2e {
namespace {

namespace fs = std::filesystem;

class Commands : public CliTest {};

TEST_F(Commands, VersionComesFromFilesVersionInTheWorkingDirectory) {
  // With no files/VERSION in the fresh working folder the program falls back to its built-in
  // snapshot version, and nothing is written to standard error.
  auto r = run({"--version"});
  EXPECT_EQ(r.result.exit_code, 0);
  EXPECT_EQ(r.result.out, "0.1.0-SNAPSHOT\n");
  EXPECT_EQ(r.result.err, "");

  // Only the first line of files/VERSION is used and its trailing blanks are trimmed, so "2.3.0
  // \nignored\n" must print exactly "2.3.0".
  work.write("files/VERSION", "2.3.0  \nignored\n");
  r = run({"--version"});
  EXPECT_EQ(r.result.out, "2.3.0\n");
  // --version leaves no log file behind, so run() reports an empty log.
  EXPECT_TRUE(r.log.empty());
}

TEST_F(Commands, InstalledProgramReadsTheInstalledVersionFile) {
  TESTKIT_REQUIRE_MOUNT_NS();
  // The copied binary is seen at /opt/vela-telemetry/bin only inside the private mount namespace;
  // the tmpfs on /opt and the bind keep the host's /opt untouched, and the version beside the
  // install root (7.8.9) must win over the working directory's (1.0.0).
  testkit::TempDir root;
  fs::create_directories(root / "bin");
  fs::copy_file(testkit::bin("vela-telemetry"), root / "bin/vela-telemetry");
  root.write("files/VERSION", "7.8.9\n");
  work.write("files/VERSION", "1.0.0\n");  // not the installed one
  testkit::MountPlan plan;
  plan.tmpfs.push_back("/opt");
  plan.binds.emplace_back(root.path(), "/opt/vela-telemetry");
  auto r = testkit::run_in_mount_ns({"/opt/vela-telemetry/bin/vela-telemetry", "--version"}, plan, options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "7.8.9\n");
}

// The cases show how versions compare: "2.3.0 lt 2.10" succeeds, so parts compare as numbers and
// not as text; "2.3.0 gt 2.3" succeeds, so the longer version ranks higher; a non-numeric part
// such as "2.x" fails; a snapshot version skips comparison and succeeds.
TEST_F(Commands, CheckVersion) {
  struct Case {
    std::string actual, requested, op;
    int exit_code;
    std::string out, level;
  };
  const std::string ok = "Version check successful.", failed = "Version check failed.",
                    snapshot = "Version is snapshot! It won't compare versions.";
  const std::vector<Case> cases = {
      {"2.3.0", "2.3", "gt", 0, ok, "INFO"},          {"2.3.0", "2.3", "eq", 1, "", "ERROR"},
      {"2.3.0", "2.3.0", "eq", 0, ok, "INFO"},        {"2.3.0", "2.4", "ne", 0, ok, "INFO"},
      {"2.3.0", "2.3.1", "ge", 1, "", "ERROR"},       {"2.3.0", "2.3.0", "le", 0, ok, "INFO"},
      {"2.3.0", "2.10", "lt", 0, ok, "INFO"},         {"0.1.0-SNAPSHOT", "9.9", "gt", 0, snapshot, "INFO"},
      {"2.3.0", "2.x", "eq", 1, "", "ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actual + " " + c.op + " " + c.requested);
    // Snapshot cases delete files/VERSION so the built-in snapshot version is used; the other
    // cases write the actual version as the first line.
    if (c.actual.find("SNAPSHOT") == std::string::npos) work.write("files/VERSION", c.actual + "\n");
    else fs::remove(work / "files/VERSION");
    // The log is deleted before each run so r.log holds only this case's records, and find() below
    // cannot match a line left by an earlier case.
    fs::remove(logs / "vela-telemetry.log");
    auto r = run({"utils", "check-version", "-v", c.requested, "--operator", c.op});
    EXPECT_EQ(r.result.exit_code, c.exit_code);
    auto out_lines = testkit::lines(r.result.out);
    // Exactly one line is printed even on failure; failure cases leave c.out empty because only
    // their log level and exit code are pinned down here.
    ASSERT_EQ(out_lines.size(), 1u) << r.result.out;  // errors are shown on standard output too
    if (!c.out.empty()) {
      EXPECT_EQ(out_lines[0], c.out);
    }
    // Whatever line was printed must also appear in the log as a record of the utils.version
    // logger at the case's level, so console and file carry the same message.
    EXPECT_NE(r.log.find(" - utils.version - " + c.level + " - MainThread - " + out_lines[0] + "\n"), std::string::npos)
        << r.log;
    // For "2.3.0 eq 2.3" the printed line must also be the generic failure text.
    if (c.requested == "2.3" && c.op == "eq") {
      EXPECT_EQ(out_lines[0], failed);
    }
  }
}

TEST_F(Commands, LogFileLayoutAndEnvironmentOverrides) {
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::string out;
    fs::path file;
  };
  // "missing folder" points the log folder at a path that does not exist, and the log must then
  // land in the working directory instead.
  const std::vector<Case> cases = {
      {"defaults", {}, "Version is snapshot! It won't compare versions.\n", logs / "vela-telemetry.log"},
      {"console off", {{"VELA_TELEMETRY_CONSOLE_LOGGING", "false"}}, "", logs / "vela-telemetry.log"},
      {"file name", {{"VELA_TELEMETRY_LOGGER_FILENAME", "mine.log"}}, "Version is snapshot! It won't compare versions.\n",
       logs / "mine.log"},
      {"missing folder", {{"VELA_TELEMETRY_LOGGER_DIR", (logs / "nowhere").string()}},
       "Version is snapshot! It won't compare versions.\n", work / "vela-telemetry.log"},
  };
  // One record: a timestamp with comma-separated milliseconds, logger name, level, thread name and
  // message; regex_match on the whole file requires the file to hold that single record.
  const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - utils\.version - INFO - MainThread - Version is snapshot! It won't compare versions\.\n)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    for (const auto& [k, v] : c.env) o.env[k] = v;
    // The requested version is checked against the snapshot version, so every case prints the
    // snapshot message and exits 0 whatever the operator.
    auto r = run({"utils", "check-version", "-v", "1", "-o", "eq"}, o);
    EXPECT_EQ(r.result.exit_code, 0);
    // With console logging set to "false" standard output stays empty while the file still
    // receives the record.
    EXPECT_EQ(r.result.out, c.out);
    ASSERT_TRUE(fs::exists(c.file));
    EXPECT_TRUE(std::regex_match(testkit::read_file(c.file), record)) << testkit::read_file(c.file);
    // Two cases share logs/vela-telemetry.log, so it is removed for the next case's whole-file
    // match to see one record.
    fs::remove(c.file);
  }
}

TEST_F(Commands, UnwritableLogFileLeavesTheCommandWorking) {
  // A folder occupying the log path makes the log file impossible to open; the command must still
  // print its result, exit 0 and warn on standard error.
  fs::create_directories(logs / "vela-telemetry.log");  // the log file's name is taken by a folder
  auto r = run({"utils", "check-version", "-v", "1", "-o", "eq"});
  EXPECT_EQ(r.result.exit_code, 0);
  EXPECT_EQ(r.result.out, "Version is snapshot! It won't compare versions.\n");
  EXPECT_NE(r.result.err.find("cannot write the log file"), std::string::npos) << r.result.err;
}

// Three modes: -d with -p deletes files matching the pattern below the folder and keeps every
// folder; a folder path ending in "/" empties the folder but keeps it; a folder path without it
// removes the folder itself.
TEST_F(Commands, CleanInItsThreeModes) {
  auto make_tree = [this] {
    // The tree is rebuilt for each case because the previous case, or the remove_all at its end,
    // has deleted it.
    for (const char* f : {"t/a.log", "t/b.txt", "t/sub/c.log", "t/sub/deep/d.log"}) work.write(f, "x");
  };
  struct Case {
    std::vector<std::string> args;
    bool dir_left;
    std::vector<std::string> files_left;
  };
  const std::string t = (work / "t").string();
  const std::vector<Case> cases = {
      {{"-d", t, "-p", "**/*.log"}, true, {"t/b.txt"}},
      {{"--dir", t + "/"}, true, {}},
      {{"--dir", t}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    make_tree();
    std::vector<std::string> args = {"utils", "clean"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.result.exit_code, 0) << r.result.err;
    EXPECT_EQ(r.result.out, "");
    EXPECT_EQ(fs::exists(work / "t"), c.dir_left);
    std::vector<std::string> left;
    // Files are listed only when the folder survives; at most one file is expected, so the
    // unspecified order of recursive_directory_iterator cannot change the result.
    if (c.dir_left)
      for (auto& e : fs::recursive_directory_iterator(work / "t"))
        if (e.is_regular_file()) left.push_back(fs::relative(e.path(), work.path()).string());
    EXPECT_EQ(left, c.files_left);
    if (c.dir_left && !c.files_left.empty()) {
      EXPECT_TRUE(fs::is_directory(work / "t/sub/deep"));  // folders stay in pattern mode
      // Pattern mode logs at DEBUG the pattern joined to the folder with "/", and each file it
      // deletes.
      EXPECT_NE(r.log.find("DEBUG - MainThread - Check files with the following pattern: " + t + "/**/*.log\n"),
                std::string::npos);
      EXPECT_NE(r.log.find("DEBUG - MainThread - Delete file: " + t + "/sub/deep/d.log\n"), std::string::npos);
    }
    fs::remove_all(work / "t");
  }
}

// A mount point cannot be removed (EBUSY), not even by root: a real deletion failure, kept
// inside a private mount namespace.
TEST_F(Commands, CleanFailures) {
  TESTKIT_REQUIRE_MOUNT_NS();
  const fs::path t = work / "t";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out_line;  // the line expected on standard output or standard error
    bool on_stderr;
  };
  const std::vector<Case> cases = {
      // Pattern mode logs the failure and goes on with the other files.
      {{"-d", t.string(), "-p", "*.log"}, 0, "Error while deleting file : " + (t / "busy.log").string(), false},
      // The other modes end with an unexpected failure: one line, status 1.
      {{"-d", t.string() + "/"}, 1, "vela-telemetry: error: ", true},
      {{"-d", t.string()}, 1, "vela-telemetry: error: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    work.write("t/a.log", "x");
    work.write("t/z.log", "x");
    work.write("t/busy.log", "x");
    // The tmpfs on t/mnt leaves a mount point inside the tree, so removing the whole folder fails
    // in the two folder modes.
    fs::create_directories(t / "mnt");
    testkit::MountPlan plan;
    plan.tmpfs.push_back(t / "mnt");
    // work.write returns the written file's path, used as the bind source; mounting it over
    // t/busy.log makes that file a mount point that cannot be deleted.
    plan.binds.emplace_back(work.write("source.log", "x"), t / "busy.log");
    std::vector<std::string> argv = {testkit::bin("vela-telemetry").string(), "utils", "clean"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testkit::run_in_mount_ns(argv, plan, options());
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // Pattern mode reports the failure on standard output and exits 0; the folder modes report on
    // standard error and exit 1.
    const std::string& stream = c.on_stderr ? r.err : r.out;
    auto lines = testkit::lines(stream);
    ASSERT_EQ(lines.size(), 1u) << stream;
    // rfind with position 0 is a prefix test: only the start of the line is pinned, the error
    // detail after it is left open.
    EXPECT_EQ(lines[0].rfind(c.out_line, 0), 0u) << lines[0];
    if (!c.on_stderr) {
      // Both files beside the busy one must be gone, showing that one failed deletion does not
      // stop pattern mode.
      EXPECT_FALSE(fs::exists(t / "a.log"));
      EXPECT_FALSE(fs::exists(t / "z.log"));
    }
    // The mounts existed only inside the namespace, so the host-side tree can be removed normally
    // here.
    fs::remove_all(t);
  }
}

TEST_F(Commands, BashCompletionCompletesCommandsOptionsAndChoices) {
  // The script comes from the program itself and is sourced in bash for each case.
  auto script = run({"completion"});
  ASSERT_EQ(script.result.exit_code, 0) << script.result.err;
  fs::path file = work.write("completion.bash", script.result.out);
  struct Case {
    std::string line;  // the words typed so far; the last one is being completed
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"vela-telemetry sto", "storage"},
      {"vela-telemetry or", ""},  // hidden group
      {"vela-telemetry doctor system connections -r", "-ri -rp"},
      {"vela-telemetry doctor network status --format ", "table json"},
      {"vela-telemetry utils check-version -o g", "ge gt"},
      {"vela-doctor sal", "salt"},
      {"vela-nodestatus salt-ping m", "minions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string program = c.line.substr(0, c.line.find(' '));
    // The completion function name is chosen from the first word, so each program name completes
    // through its own function.
    std::string fn = program == "vela-telemetry" ? "_vela_telemetry" : program == "vela-doctor" ? "_vela_doctor" : "_vela_nodestatus";
    // A line ending in a blank means a new empty word is being completed, so '' is appended:
    // "vela-telemetry doctor network status --format " gives six words and COMP_CWORD 5, whose
    // choices are "table json"; COMPREPLY is echoed joined by spaces.
    std::string shell = "source " + file.string() + "\nCOMP_WORDS=(" + c.line + (c.line.back() == ' ' ? "''" : "") +
                        ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n" + fn + "\necho \"${COMPREPLY[*]}\"\n";
    auto r = testkit::run({"/bin/bash", "--norc", "-c", shell});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.expected + "\n");
  }
}

}  // namespace
}  // namespace vela::cli::e2e
