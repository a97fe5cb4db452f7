/*
 * Checks split_command and run_command. In split mode the text is cut at whitespace and the first
 * word is run from PATH with no shell, so quotes and shell operators reach the program as plain
 * words; with doNotSplit the text goes to a shell. Each call returns both output streams, an exit
 * status and a timed_out flag: a program that cannot start gives 127 and a signal death gives the
 * negative signal number, never an exception.
 */
#include "utils/run_command.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>

#include "testkit/env.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace vela::utils {
namespace {

// Only runs of blanks separate words; quotes do not group, so "'a b'" gives two words with the
// quote marks kept.
TEST(SplitCommand, RunsOfBlanksAndNoQuotingRules) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"echo  a", {"echo", "a"}},
      {"  systemctl\tis-active \n sshd  ", {"systemctl", "is-active", "sshd"}},
      {"echo 'a b'", {"echo", "'a", "b'"}},
      {"echo \"$(id)\";ls", {"echo", "\"$(id)\";ls"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command(c.text), c.words) << c.text;
}

// A program that prints its arguments one per line, reports on stdin and exits with a status.
std::string make_program(const testkit::TempDir& dir) {
  // The script prints each argument as <arg>, reports on stderr whether stdin yielded a line, and
  // exits with $EXIT or 0.
  auto path = dir.write("bin/show-args",
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n"
                        "if read line; then echo \"stdin: $line\" >&2; else echo 'stdin: closed' >&2; fi\n"
                        "exit ${EXIT:-0}\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return (dir / "bin").string();
}

TEST(RunCommand, SplitModeRunsTheFirstWordFromThePathWithoutAShell) {
  testkit::TempDir dir;
  testkit::ScopedEnv env;
  // The test folder goes first in PATH so the bare name show-args resolves to the script.
  env.set("PATH", make_program(dir) + ":/usr/bin:/bin");
  env.set("EXIT", "3");
  struct Case {
    std::string command;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"show-args  one", "<one>\n", 3},
      {"show-args $(touch " + (dir / "pwned").string() + ") ; `id` | x", "<$(touch>\n<" + (dir / "pwned").string() +
                                                                            ")>\n<;>\n<`id`>\n<|>\n<x>\n", 3},
      {"show-args", "", 3},
  };
  for (const auto& c : cases) {
    auto r = run_command(c.command);
    EXPECT_EQ(r.standard_output, c.out) << c.command;
    // Each case reads end of input at once, so the child's stdin is closed rather than inherited.
    EXPECT_EQ(r.standard_error, "stdin: closed\n") << c.command;
    EXPECT_EQ(r.exit_status, c.status) << c.command;
    EXPECT_FALSE(r.timed_out);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(RunCommand, ShellModeForFixedTexts) {
  auto r = run_command("printf 'a\\nb\\n' | wc -l; echo err >&2; exit 4", doNotSplit);
  EXPECT_EQ(r.standard_output, "2\n");
  EXPECT_EQ(r.standard_error, "err\n");
  EXPECT_EQ(r.exit_status, 4);
}

TEST(RunCommand, FailuresAreStatusesNeverExceptions) {
  struct Case {
    std::string name;
    CommandResult result;
    int status;
  };
  const Case cases[] = {
      {"missing program", run_command("no-such-program-here --flag"), 127},
      {"empty command", run_command("   "), 127},
      {"killed by a signal", run_command("kill -SEGV $$", doNotSplit), -SIGSEGV},
      {"terminated", run_command(std::vector<std::string>{"/bin/sh", "-c", "kill -TERM $$"}), -SIGTERM},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.exit_status, c.status) << c.name << ": " << c.result.standard_error;
    EXPECT_FALSE(c.result.timed_out) << c.name;
  }
  EXPECT_FALSE(cases[0].result.standard_error.empty());
}

TEST(RunCommand, BothStreamsDrainedTogetherAndATimeLimit) {
  // 4 MiB on each stream: a runner that read one stream after the other would deadlock.
  auto big = run_command("head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2; "
                         "head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2",
                         doNotSplit);
  EXPECT_EQ(big.exit_status, 0);
  // 8u << 20 is 8 MiB: two 4 MiB chunks on each stream.
  EXPECT_EQ(big.standard_output.size(), 8u << 20);
  EXPECT_EQ(big.standard_error.size(), 8u << 20);

  auto start = std::chrono::steady_clock::now();
  // The backgrounded sleep inherits the output pipes, so a runner that waited for end of output
  // would take 30 s; the 300 ms limit must end the run well inside 10 s, with no output and a
  // non-zero status.
  auto slow = run_command("sleep 30 & sleep 30; echo never", doNotSplit, {.time_limit = std::chrono::milliseconds(300)});
  EXPECT_TRUE(slow.timed_out);
  EXPECT_NE(slow.exit_status, 0);
  EXPECT_EQ(slow.standard_output, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vela::utils
