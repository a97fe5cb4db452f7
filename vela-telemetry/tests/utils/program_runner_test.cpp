#include "utils/program_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/env.hpp"
#include "testkit/process.hpp"
#include "testkit/program_double.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/process_env.hpp"

namespace vela::utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// A process that has ended but not been reaped yet (a zombie) counts as gone.
bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] != 'Z';
}

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (process_running(pid)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Expected {
  bool started = true;
  int exit_status = 0;
  int signal = 0;
  std::string standard_output;
  std::string standard_error;
};

struct Case {
  std::string name;
  ProgramRun run;
  Expected expected;
};

// How programs end and what they print, for the shapes of input a caller can give.
TEST(ProgramRunner, RunsProgramsAndReportsHowTheyEnded) {
  testkit::TempDir dir("runner");
  const std::string odd_argument = "two words \"double\" 'single' $HOME;`id` \\ *";
  const std::string big_input(3 * 1024 * 1024 + 17, 'i');
  const std::vector<Case> cases = {
      {"arguments reach the program untouched, found on PATH",
       {.argv = {"printf", "[%s]", odd_argument, "", "-n"}},
       {.standard_output = "[" + odd_argument + "][][-n]"}},
      {"exit status", {.argv = {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}},
       {.exit_status = 3, .standard_output = "out\n", .standard_error = "err\n"}},
      {"ended by a signal", {.argv = {"/bin/sh", "-c", "kill -USR1 $$"}}, {.exit_status = -1, .signal = SIGUSR1}},
      {"standard input is empty and closed unless given", {.argv = {"cat"}}, {}},
      {"standard input larger than a pipe holds", {.argv = {"cat"}, .standard_input = big_input},
       {.standard_output = big_input}},
      {"input the program never reads does not hurt", {.argv = {"true"}, .standard_input = big_input}, {}},
      {"environment given replaces the inherited one",
       {.argv = {"/usr/bin/env"}, .environment = std::vector<std::string>{"ONLY=one value", "EMPTY="}},
       {.standard_output = "ONLY=one value\nEMPTY=\n"}},
      {"working folder", {.argv = {"pwd"}, .working_directory = dir.path().string()},
       {.standard_output = dir.path().string() + "\n"}},
      {"descriptors of this process do not leak into the child",
       {.argv = {"/bin/sh", "-c", "ls /proc/$$/fd"}}, {.standard_output = "0\n1\n2\n"}},
  };
  // A descriptor opened without O_CLOEXEC, as a careless library would.
  const int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 50);
  ASSERT_GE(leaked, 50);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramResult r = run_program(c.run);
    EXPECT_EQ(r.started, c.expected.started) << r.start_error;
    EXPECT_EQ(r.exit_status, c.expected.exit_status);
    EXPECT_EQ(r.signal, c.expected.signal);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.standard_output, c.expected.standard_output);
    EXPECT_EQ(r.standard_error, c.expected.standard_error);
    EXPECT_EQ(r.succeeded(), c.expected.exit_status == 0 && c.expected.signal == 0);
  }
  ::close(leaked);
}

TEST(ProgramRunner, ProgramsThatCannotStartAreReportedNotThrown) {
  testkit::TempDir dir("runner");
  const auto not_executable = dir.write("plain.txt", "#!/bin/sh\necho hi\n");
  dir.write("bin/only-data", "data");
  testkit::ScopedEnv env;
  env.set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  const std::vector<std::pair<ProgramRun, std::string>> cases = {
      {{.argv = {"no-such-program-7f3a"}}, "cannot start 'no-such-program-7f3a': No such file or directory"},
      {{.argv = {"/nonexistent/prog"}}, "cannot start '/nonexistent/prog': No such file or directory"},
      {{.argv = {not_executable.string()}}, "Permission denied"},
      {{.argv = {"only-data"}}, "cannot start 'only-data': Permission denied"},
      {{.argv = {"true"}, .working_directory = (dir.path() / "missing").string()}, "No such file or directory"},
      {{.argv = {}}, "the command is empty"},
      // The program is searched on the PATH of the environment it is given.
      {{.argv = {"printf"}, .environment = std::vector<std::string>{"PATH=" + (dir.path() / "bin").string()}},
       "cannot start 'printf': No such file or directory"},
  };
  for (const auto& [run, message] : cases) {
    const ProgramResult r = run_program(run);
    EXPECT_FALSE(r.started) << message;
    EXPECT_FALSE(r.succeeded());
    EXPECT_THAT(r.start_error, HasSubstr(message));
    EXPECT_EQ(r.exit_status, -1);
  }
}

TEST(ProgramRunner, DrainsHugeOutputOnBothStreamsTogether) {
  // Standard error fills first: a reader that waited for standard output alone would stall.
  const ProgramResult r = run_program({.argv = {"/bin/sh", "-c",
                                               "head -c 9000000 /dev/zero | tr '\\0' e >&2; "
                                               "head -c 11000000 /dev/zero | tr '\\0' o; "
                                               "head -c 70000 /dev/zero | tr '\\0' E >&2"},
                                      .time_limit = 60s});
  ASSERT_TRUE(r.succeeded()) << r.start_error;
  EXPECT_EQ(r.standard_output, std::string(11000000, 'o'));
  EXPECT_EQ(r.standard_error, std::string(9000000, 'e') + std::string(70000, 'E'));
}

TEST(ProgramRunner, TimeLimitEndsAProgramThatStopsOnSigterm) {
  const auto start = Clock::now();
  const ProgramResult r = run_program({.argv = {"sleep", "30"}, .time_limit = 200ms});
  const auto took = Clock::now() - start;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.succeeded());
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1500ms) << "SIGTERM was enough: no need to wait out the grace";
}

TEST(ProgramRunner, TimeLimitKillsAProgramAndItsDescendantsThatIgnoreSigterm) {
  const auto start = Clock::now();
  const ProgramResult r = run_program(
      {.argv = {"/bin/sh", "-c", "trap '' TERM; sleep 30 & echo $!; wait; wait"}, .time_limit = 300ms});
  const auto took = Clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_GE(took, 2300ms) << "the grace was not given";
  EXPECT_LT(took, 6s);
  const pid_t grandchild = std::stoi(r.standard_output);
  EXPECT_TRUE(wait_until_gone(grandchild, 5s)) << "the grandchild outlived the time limit";
}

TEST(ProgramRunner, ACancelDescriptorEndsTheProgramAndItsGroup) {
  int cancel[2];
  ASSERT_EQ(::pipe2(cancel, O_CLOEXEC), 0);
  const auto start = Clock::now();  // before the canceller's clock starts, so the 300 ms bound holds
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    (void)!::write(cancel[1], "x", 1);
  });
  const ProgramResult r =
      run_program({.argv = {"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, .cancel_fd = cancel[0]});
  const auto took = Clock::now() - start;
  canceller.join();
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.succeeded());
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  const pid_t grandchild = std::stoi(r.standard_output);
  EXPECT_TRUE(wait_until_gone(grandchild, 5s)) << "the grandchild outlived the cancel";
  ::close(cancel[0]);
  ::close(cancel[1]);
}

TEST(ProgramRunner, AGrandchildHoldingTheStreamsDoesNotKeepTheCallerWaiting) {
  const auto start = Clock::now();
  // Without a time limit: the child ends at once, its background child keeps the pipes open.
  const ProgramResult r = run_program({.argv = {"/bin/sh", "-c", "sleep 30 & echo $!; echo done >&2"}});
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r.succeeded()) << r.start_error;
  EXPECT_EQ(r.standard_error, "done\n");
  EXPECT_LT(took, 3s);
  const pid_t grandchild = std::stoi(r.standard_output);
  ::kill(grandchild, SIGKILL);

  // With a time limit that the child keeps, the grandchild is left alone too.
  const ProgramResult limited =
      run_program({.argv = {"/bin/sh", "-c", "sleep 30 & echo $!"}, .time_limit = 10s});
  EXPECT_TRUE(limited.succeeded());
  EXPECT_FALSE(limited.timed_out);
  const pid_t second = std::stoi(limited.standard_output);
  EXPECT_TRUE(process_running(second));
  ::kill(second, SIGKILL);
}

TEST(ProgramRunner, OutputToAFileAndManyRunsAtOnce) {
  testkit::TempDir dir("runner");
  const auto file = dir.path() / "out.txt";
  const ProgramResult r =
      run_program_to_file({.argv = {"/bin/sh", "-c", "printf 'to file'; printf 'kept' >&2"}}, file);
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(testkit::read_file(file), "to file");
  EXPECT_EQ(r.standard_output, "");
  EXPECT_EQ(r.standard_error, "kept");
  EXPECT_FALSE(run_program_to_file({.argv = {"true"}}, dir.path() / "no" / "such" / "folder").started);

  // Attached, the errors go straight to this process's standard error, however many there are.
  const auto errors = dir.path() / "errors.txt";
  const int saved = ::dup(STDERR_FILENO);
  const int sink = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(sink, STDERR_FILENO);
  const ProgramResult attached = run_program_to_file(
      {.argv = {"/bin/sh", "-c", "printf out; head -c 3000000 /dev/zero | tr '\\0' e >&2"}, .standard_error_attached = true},
      file);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(sink);
  EXPECT_TRUE(attached.succeeded());
  EXPECT_EQ(attached.standard_error, "");
  EXPECT_EQ(testkit::read_file(file), "out");
  EXPECT_EQ(testkit::read_file(errors), std::string(3000000, 'e'));

  std::vector<std::thread> threads;
  std::vector<ProgramResult> results(8);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] { results[i] = run_program({.argv = {"printf", "%s", std::to_string(i)}}); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].standard_output, std::to_string(i));
}

// The program double records what the program received, as the runner passed it.
TEST(ProgramRunner, TheDoubleSeesArgumentsEnvironmentAndInput) {
  testkit::TempDir dir("runner");
  testkit::ProgramDouble salt(dir.path() / "bin", "salt");
  salt.on({"*", "test.ping", "--out", "json"}, {.standard_output = "{\"node\": true}\n"})
      .on({"slow"}, {.exit_status = 4, .delay = 5s})
      .otherwise({.standard_error = "unknown\n", .exit_status = 2});

  const ProgramResult ping = run_program({.argv = {"salt", "*", "test.ping", "--out", "json"},
                                          .environment = std::vector<std::string>{"PATH=" + salt.folder().string(),
                                                                                  "LANG=C.UTF-8", "ODD=a\nb"},
                                          .working_directory = dir.path().string(),
                                          .standard_input = std::string("line one\n\0binary", 17)});
  EXPECT_TRUE(ping.succeeded()) << ping.start_error << ping.standard_error;
  EXPECT_EQ(ping.standard_output, "{\"node\": true}\n");

  const ProgramResult other = run_program({.argv = {salt.path().string(), "other"}});
  EXPECT_EQ(other.exit_status, 2);
  EXPECT_EQ(other.standard_error, "unknown\n");

  const ProgramResult slow = run_program({.argv = {salt.path().string(), "slow"}, .time_limit = 300ms});
  EXPECT_TRUE(slow.timed_out);

  const auto calls = salt.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{salt.path().string(), "*", "test.ping", "--out", "json"}));
  EXPECT_EQ(calls[0].environment.at("ODD"), "a\nb");
  EXPECT_EQ(calls[0].environment.at("LANG"), "C.UTF-8");
  EXPECT_EQ(calls[0].environment.count("HOME"), 0u);
  EXPECT_EQ(calls[0].standard_input, std::string("line one\n\0binary", 17));
  EXPECT_EQ(calls[0].working_directory, dir.path());
  EXPECT_EQ(calls[1].argv.at(1), "other");
  EXPECT_EQ(calls[1].standard_input, "");
}

// A program that inherits the environment gets it whole while another thread keeps growing and
// shrinking it (growing moves the variable table, shrinking shifts its entries).
TEST(ProgramRunner, InheritedEnvironmentSurvivesChangesFromAnotherThread) {
  constexpr int kVariables = 64;
  process_env::set("VELA_RUNNER_MARK", "kept");
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    const std::string filler(256, 'x');
    while (!stop) {
      for (int i = 0; i < kVariables; ++i) process_env::set("VELA_RUNNER_CHURN_" + std::to_string(i), filler);
      for (int i = 0; i < kVariables; ++i) process_env::unset("VELA_RUNNER_CHURN_" + std::to_string(i));
    }
  });
  int wrong = 0;
  std::string first_wrong;
  for (int run = 0; run < 300; ++run) {
    const ProgramResult r = run_program({.argv = {"printenv", "VELA_RUNNER_MARK"}});
    if (r.succeeded() && r.standard_output == "kept\n") continue;
    if (wrong++ == 0) first_wrong = r.start_error + r.standard_output + r.standard_error;
  }
  stop = true;
  churn.join();
  process_env::unset("VELA_RUNNER_MARK");
  EXPECT_EQ(wrong, 0) << first_wrong;
}

}  // namespace
}  // namespace vela::utils
