/*
 * Tests the Salt runner: how find_salt_folder picks an installation folder under a parent, how
 * run_salt_command and run_salt_key_command turn command text or argument lists into calls of the
 * salt, salt-call and salt-key tools, and what a CommandResult holds when a tool fails, is absent
 * or hangs. Most tests build a testkit::SaltDouble, whose tool doubles record each call's argv and
 * standard input and answer with preset results. The hang test instead writes a real shell script
 * as the salt tool. Tests that need files work in their own TempDir.
 */
#include "utils/salt_runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/process.hpp"
#include "testkit/salt_double.hpp"
#include "testkit/temp_dir.hpp"

namespace vela::utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Drops argv[0], the tool's path, so the expectations list only the arguments; the path is
// compared on its own.
std::vector<std::string> arguments_of(const testkit::ProgramCall& call) {
  return {call.argv.begin() + 1, call.argv.end()};
}

TEST(SaltRunner, PicksTheFirstSaltFolderByNameAndOnlyFolders) {
  struct Case {
    std::string name;
    std::vector<std::string> folders, files, dangling_links;
    std::string expected;  // below the parent, or absolute
  };
  // Each case creates its folders, files and dangling links under a fresh parent. In byte order
  // "salt_3000.8" comes first, because its ninth character '0' sorts before '1' and '2'. The last
  // case shows that "salt", "saltstack" and "my_salt_1" all miss the "salt_" prefix, so the
  // default comes back.
  const std::vector<Case> cases = {
      {"none", {}, {}, {}, DEFAULT_SALT_FOLDER},
      {"one", {"salt_3001"}, {}, {}, "salt_3001"},
      // Created in reverse order, so directory order is unlikely to give the answer by chance.
      {"name order", {"salt_3002", "salt_3001.5", "salt_3000.8"}, {}, {}, "salt_3000.8"},
      {"files are not installations", {"salt_b"}, {"salt_a", "salt_0.tar.gz"}, {}, "salt_b"},
      {"dangling links are not installations", {"salt_z"}, {}, {"salt_a"}, "salt_z"},
      {"only files", {}, {"salt_a"}, {}, DEFAULT_SALT_FOLDER},
      {"the prefix is salt_", {"salt", "saltstack", "my_salt_1"}, {}, {}, DEFAULT_SALT_FOLDER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir parent("salt-folder");
    for (const auto& f : c.folders) fs::create_directories(parent / f);
    for (const auto& f : c.files) parent.write(f, "not a folder");
    // Each link points at parent/missing, which is never created, so following the link finds
    // nothing.
    for (const auto& l : c.dangling_links) fs::create_symlink(parent / "missing", parent / l);
    // An absolute expected value is used as it is; a relative one is joined to this case's parent.
    const fs::path expected = fs::path(c.expected).is_absolute() ? fs::path(c.expected) : parent / c.expected;
    EXPECT_EQ(find_salt_folder(parent.path()), expected);
  }
}

TEST(SaltRunner, MissingParentFolderFallsBackToTheDefault) {
  // A parent that does not exist gives the default rather than an exception, which would fail the
  // test.
  EXPECT_EQ(find_salt_folder("/nonexistent/opt"), fs::path(DEFAULT_SALT_FOLDER));
}

// Which tool each form runs and the arguments it receives.
TEST(SaltRunner, BuildsTheCommandOfEachForm) {
  testkit::TempDir dir("salt-forms");
  // A folder name a shell would act on: it must reach the tool as a path, never as shell text.
  const std::string folder_name = "salt_3000.8 $(touch pwned); `touch pwned2`";
  testkit::SaltDouble salt(dir / "opt", folder_name);
  // Every tool answers "ok\n" to any arguments, so each case checks only which tool ran and with
  // what.
  for (auto* tool : {&salt.salt(), &salt.salt_call(), &salt.salt_key()}) tool->otherwise({.standard_output = "ok\n"});
  const SaltSetup setup{.folder = salt.folder()};
  // Holds blanks, a semicolon, command substitution, quotes and a glob; the list forms must pass
  // it on as one unchanged argument.
  const std::string hostile = "a b; touch pwned3 $(id) '\"*";

  struct Case {
    std::string name;
    std::function<CommandResult()> call;
    testkit::ProgramDouble* tool;
    std::vector<std::string> arguments;
  };
  // Text forms split on runs of blanks, so "test.ping  --out=json" gives two arguments. salt gets
  // the "*" target first, while salt-call, used for local calls, gets none. In the shell form the
  // quotes keep "a  b" as one argument with both blanks, and 2>/dev/null is a redirection, not an
  // argument.
  const std::vector<Case> cases = {
      {"split", [&] { return run_salt_command("test.ping  --out=json", {}, setup); }, &salt.salt(),
       {"*", "test.ping", "--out=json"}},
      {"split local", [&] { return run_salt_command("pillar.get freeipa", {.local = true}, setup); },
       &salt.salt_call(), {"pillar.get", "freeipa"}},
      // The shell removes the quotes of the target and the command text's own.
      {"shell", [&] { return run_salt_command("test.ping 'a  b' 2>/dev/null", {.doNotSplit = true}, setup); },
       &salt.salt(), {"*", "test.ping", "a  b"}},
      {"shell local", [&] { return run_salt_command("grains.get id", {.local = true, .doNotSplit = true}, setup); },
       &salt.salt_call(), {"grains.get", "id"}},
      {"list", [&] { return run_salt_command({"cmd.run", hostile, "timeout=120"}, {}, setup); }, &salt.salt(),
       {"*", "cmd.run", hostile, "timeout=120"}},
      {"list local", [&] { return run_salt_command({"cmd.run", hostile}, {.local = true}, setup); },
       &salt.salt_call(), {"cmd.run", hostile}},
      {"key text", [&] { return run_salt_key_command("-L --out=json", setup); }, &salt.salt_key(),
       {"-L", "--out=json"}},
      {"key list", [&] { return run_salt_key_command(std::vector<std::string>{"-d", hostile, "-y"}, setup); },
       &salt.salt_key(), {"-d", hostile, "-y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the tool doubles, so the count taken before the call proves that exactly one
    // new call was made.
    const std::size_t before = c.tool->calls().size();
    const CommandResult result = c.call();
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_EQ(result.standard_output, "ok\n");
    const auto calls = c.tool->calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().argv[0], c.tool->path().string());
    EXPECT_THAT(arguments_of(calls.back()), ElementsAreArray(c.arguments));
    EXPECT_EQ(calls.back().standard_input, "");
  }
  // These marker files could appear only if a shell had run the substitutions in the folder name
  // or in the hostile argument.
  for (const auto* planted : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_FALSE(fs::exists(fs::current_path() / planted)) << planted;
    EXPECT_FALSE(fs::exists(salt.folder().parent_path() / planted)) << planted;
  }
}

TEST(SaltRunner, ReturnsOutputsAndStatusOfAFailedOrGarbledTool) {
  testkit::TempDir dir("salt-fail");
  testkit::SaltDouble salt(dir / "opt");
  // The double exits with status 2 and writes garbled bytes; the result must carry the status and
  // both streams byte for byte.
  salt.salt().on({"*", "test.ping"}, testkit::SaltDouble::garbage(2));
  const CommandResult result = run_salt_command("test.ping", {}, {.folder = salt.folder()});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.standard_output, testkit::SaltDouble::garbage().standard_output);
  EXPECT_EQ(result.standard_error, "\x80\x81");
  EXPECT_FALSE(result.timed_out);
}

TEST(SaltRunner, MissingInstallationIsAFailedCommand) {
  testkit::TempDir dir("salt-missing");
  // The folder does not exist, yet the call returns a result with a non-zero status and a message
  // on standard error rather than throwing.
  const CommandResult result = run_salt_command({"test.ping"}, {}, {.folder = dir / "salt_3000.8"});
  EXPECT_NE(result.exit_status, 0);
  EXPECT_FALSE(result.standard_error.empty());
}

// Reads /proc/<pid>/stat. No file means the process is gone, and a zombie ('Z'), which has ended
// but not been reaped, counts as gone too. The state letter is taken two characters after the last
// ')', because the command name in parentheses may itself hold blanks or ')'. For "4711 (sleep) Z
// 1 ..." that letter is 'Z'. A line too short to hold it also counts as gone.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close_paren = line.rfind(')');
  return close_paren == std::string::npos || line.size() <= close_paren + 2 || line[close_paren + 2] == 'Z';
}

// A hung master (here: a tool whose own child keeps running) is stopped with everything it
// started, and the caller gets a failure that says why.
TEST(SaltRunner, HungToolIsStoppedWithItsDescendantsAtTheLimit) {
  testkit::TempDir dir("salt-hang");
  const fs::path folder = dir / "opt" / "salt_3000.8";
  const fs::path pid_file = dir / "descendant.pid";
  // The script starts a 600-second sleep in the background, records its pid, then waits on it, so
  // the tool never exits by itself.
  testkit::write_file(folder / "bin" / "salt",
                      "#!/bin/sh\nsleep 600 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  // owner_all includes the execute bit, without which the script could not be started.
  fs::permissions(folder / "bin" / "salt", fs::perms::owner_all);
  const SaltSetup setup{.folder = folder, .time_limit = 500ms};

  const auto start = std::chrono::steady_clock::now();
  const CommandResult result = run_salt_command({"test.ping"}, {}, setup);
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_TRUE(result.timed_out);
  EXPECT_NE(result.exit_status, 0);
  // The limit is printed in whole seconds, so 500 ms reads as 0.
  EXPECT_THAT(result.standard_error, HasSubstr("Salt command stopped after 0 seconds without an answer: "));
  // The message names the command that hung: the tool path, the "*" target and the function.
  EXPECT_THAT(result.standard_error, HasSubstr((folder / "bin" / "salt").string() + " * test.ping"));
  // Far below the sleep's 600 seconds, so the runner did not wait for the background child.
  EXPECT_LT(took, 10s);
  const pid_t descendant = std::stoi(testkit::read_file(pid_file));
  // The descendant may end shortly after the call returns, so its end is awaited for up to 5
  // seconds, in 10 ms steps.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!process_gone(descendant) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(descendant)) << "the tool's child " << descendant << " outlived the limit";
}

TEST(SaltRunner, HangingDoubleIsStoppedAtTheLimit) {
  testkit::TempDir dir("salt-hang-double");
  testkit::SaltDouble salt(dir / "opt");
  salt.salt_key().otherwise(testkit::SaltDouble::hang());
  // The hang() double is stopped by the time limit given in the setup, here 300 ms, in the
  // salt-key path as well.
  const CommandResult result = run_salt_key_command("-L", {.folder = salt.folder(), .time_limit = 300ms});
  EXPECT_TRUE(result.timed_out);
  EXPECT_NE(result.exit_status, 0);
}

}  // namespace
}  // namespace vela::utils
