// `vela-telemetry storage abfs upload` end to end: exit status, output streams and log lines.
#include <gtest/gtest.h>

#include "azure_doubles.hpp"
#include "testkit/env.hpp"
#include "testkit/net.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using azure_test::kAccount;

// One run of the binary. Each entry in log_lines must appear somewhere in the log file. A
// non-empty err must appear in standard error, and standard error must then be exactly one line.
struct CommandCase {
  const char* name;
  std::vector<std::string> args;  // after "storage abfs upload -a <account>"
  int exit_code;
  std::vector<std::string> log_lines;  // expected in the log file
  std::string err;                     // expected in standard error
};

TEST(AbfsUploadCommand, ExitStatusOutputAndLogLines) {
  azure_test::TokenDouble tokens;
  // The DFS double is built with the token the authority double hands out, so the client-secret
  // credential in each case's environment yields a token the DFS side accepts.
  azure_test::DfsDouble dfs(tokens.authority_token);
  dfs.add_file_system("logs-fs");
  testkit::TempDir dir("abfs-e2e");
  const auto file = dir.write("in/app.log", "line\r\n");
  dir.write("glob/a.log", "a\n");

  // All cases share one DFS double, so files committed by the successful cases are still there for
  // the checks after the loop. The missing-local-file case ends with exit 2 and has no expected
  // standard error text.
  const CommandCase cases[] = {
      {"single file into a folder", {"-c", "logs-fs", "-f", file.string(), "-l", "logs/"}, 0,
       {"DEBUG - MainThread - File to upload: " + file.string(), "Upload destination: /logs/app.log"}, ""},
      {"wildcard", {"-c", "logs-fs", "-p", (dir / "glob/*.log").string(), "-l", "many"}, 0,
       {"Use matcher to search for files: " + (dir / "glob/*.log").string(), "Upload destination: /many/a.log"}, ""},
      {"wildcard without matches", {"-c", "logs-fs", "-p", (dir / "glob/*.none").string(), "-l", "many"}, 0, {}, ""},
      {"missing container", {"-c", "no-such-fs", "-f", file.string(), "-l", "x.log"}, 1, {}, "FilesystemNotFound"},
      {"missing local file", {"-c", "logs-fs", "-f", (dir / "absent.log").string(), "-l", "x.log"}, 2, {}, ""},
  };
  for (const auto& c : cases) {
    // A fresh log folder for each case keeps one case's lines from satisfying another case's
    // expectations.
    testkit::TempDir logs("abfs-e2e-log");
    std::vector<std::string> argv{testkit::bin("vela-telemetry").string(), "storage", "abfs", "upload", "-a", kAccount};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testkit::RunOptions opts;
    opts.env = {{"VELA_TELEMETRY_LOGGER_DIR", logs.path().string()},
                {"AZURE_STORAGE_DFS_ENDPOINT", dfs.account_url()},
                {"AZURE_AUTHORITY_HOST", tokens.url()},
                {"AZURE_TENANT_ID", tokens.tenant},
                {"AZURE_CLIENT_ID", tokens.client_id},
                {"AZURE_CLIENT_SECRET", tokens.client_secret},
                {"AZURE_CLIENT_CERTIFICATE_PATH", std::nullopt},
                {"AZURE_FEDERATED_TOKEN_FILE", std::nullopt},
                {"IDENTITY_ENDPOINT", std::nullopt}};
    testkit::clear_proxy_environment(opts);
    const auto r = testkit::run(argv, opts);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    // Standard error must be empty only for successes; the exit-2 case's standard error is not
    // checked at all.
    if (c.err.empty() && c.exit_code == 0) {
      EXPECT_EQ(r.err, "") << c.name;
    }
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
      EXPECT_EQ(testkit::lines(r.err).size(), 1u) << c.name << ": " << r.err;
    }
    // A usage error ends the command before anything is logged: there may be no log file.
    const auto log_file = logs / "vela-telemetry.log";
    const std::string log = std::filesystem::exists(log_file) ? testkit::read_file(log_file) : "";
    for (const auto& line : c.log_lines) EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << line << "\n" << log;
    // No case may write the client secret or the token the authority issued into the log.
    EXPECT_EQ(log.find(tokens.client_secret), std::string::npos) << c.name;
    EXPECT_EQ(log.find(tokens.authority_token), std::string::npos) << c.name;
  }
  // The file written as "line\r\n" is committed with a line feed only, and the folder location
  // "logs/" gained the local file name.
  EXPECT_EQ(dfs.committed("logs-fs", "logs/app.log"), "line\n");
  EXPECT_EQ(dfs.committed("logs-fs", "many/a.log"), "a\n");
}

}  // namespace
