/*
 * Tests the timeout helpers. timeout() runs a work in a child process under a time limit. When the
 * limit passes it kills the child and prints the timeout message, as plain text or, with format
 * "json", as one JSON line, and throws ExitRequest only when exit_on_timeout is set. A child that
 * fails passes its status back as an ExitRequest, and one that ends without an answer raises
 * std::runtime_error. timeout_in_thread() runs the work in this process, asks it to stop through
 * its stop_token at the limit, and returns whether it finished in time.
 */
#include "utils/timeout.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/exit_request.hpp"
#include "utils/logging.hpp"

namespace vela::utils {
namespace {

namespace fs = std::filesystem;

// Work that never ends by itself: it records its process id, then waits for a signal.
std::function<void()> hanging_work(const fs::path& pid_file) {
  // Copies the path into the closure, because the returned work outlives the reference it was
  // given.
  return [pid_file] {
    // Records the pid of the process running the work, so the test can check afterwards that the
    // timeout ended it.
    testkit::write_file(pid_file, std::to_string(::getpid()));
    for (;;) ::pause();
  };
}

bool process_gone(const fs::path& pid_file) {
  pid_t pid = std::stoi(testkit::read_file(pid_file));
  // Signal 0 only checks for the process; a non-zero return means it is no longer there.
  return ::kill(pid, 0) != 0;
}

TEST(Timeout, Messages) {
  // Seconds print without trailing zeros (60, 0.5); without a context, the " for ..." part is left
  // out.
  EXPECT_EQ(timeout_message(60, "Metering status check"), "Timeout limit reached (60 sec) for Metering status check ...");
  EXPECT_EQ(timeout_message(60, std::nullopt), "Timeout limit reached (60 sec) ...");
  EXPECT_EQ(timeout_message(0.5, "x"), "Timeout limit reached (0.5 sec) for x ...");
  EXPECT_EQ(timeout_json_line(timeout_message(60, "Metering status check")),
            R"({"status": "NOK", "error": "timeout", "message": "Timeout limit reached (60 sec) for Metering status check ..."})");
}

TEST(Timeout, JsonFormatPrintsOnlyTheJsonLineAndEndsTheProgram) {
  testkit::TempDir dir;
  setup_logger({.directory = dir.path()});
  testing::internal::CaptureStdout();
  int code = -1;
  try {
    // With exit_on_timeout and no exit code given, the ExitRequest carries 1, and the json format
    // prints only the JSON line.
    timeout(hanging_work(dir / "pid"),
            {.context = "Metering status check", .timeout_seconds = 0.5, .exit_on_timeout = true, .format = "json"});
  } catch (const ExitRequest& e) {
    code = e.code;
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\"status\": \"NOK\", \"error\": \"timeout\", \"message\": \"Timeout limit reached (0.5 sec) for Metering "
            "status check ...\"}\n");
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(process_gone(dir / "pid"));
  std::string log = testkit::read_file(dir / "vela-telemetry.log");
  // The log file in the folder given to setup_logger receives the start and timeout lines at DEBUG
  // level.
  EXPECT_NE(log.find("DEBUG - MainThread - Start Metering status check with timeout decorator (0.5 sec)"), std::string::npos);
  EXPECT_NE(log.find("DEBUG - MainThread - Timeout limit reached (0.5 sec) for Metering status check ..."), std::string::npos);
}

TEST(Timeout, TableFormatLogsAnErrorAndGoesOnWithoutExit) {
  testkit::TempDir dir;
  setup_logger({.directory = dir.path()});
  testing::internal::CaptureStdout();
  // With exit_on_timeout off, the code 7 ends nothing: the plain message is printed and nothing is
  // thrown.
  EXPECT_NO_THROW(timeout(hanging_work(dir / "pid"), {.timeout_seconds = 0.5, .exit_code_on_timeout = 7}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Timeout limit reached (0.5 sec) ...\n");
  EXPECT_TRUE(process_gone(dir / "pid"));
  EXPECT_NE(testkit::read_file(dir / "vela-telemetry.log").find("ERROR - MainThread - Timeout limit reached"),
            std::string::npos);

  // With exit-on-timeout the chosen exit code ends the program.
  try {
    timeout(hanging_work(dir / "pid2"), {.timeout_seconds = 0.5, .exit_on_timeout = true, .exit_code_on_timeout = 7});
    ADD_FAILURE() << "no exit request";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.code, 7);
  }
}

TEST(Timeout, WorkRunsInAChildAndItsFailureStatusIsPassedOn) {
  testkit::TempDir dir;
  setup_logger({.directory = dir.path()});
  testing::internal::CaptureStdout();
  int in_parent = 0;
  // The work runs in the child: nothing it changes reaches the parent, but a failure it reported
  // (an exit request, an error) is the command's status, so a failed check never exits 0.
  int first = -1, second = -1;
  try {
    timeout([&] {
      // Set in the child's copy of memory, so the parent's in_parent stays 0.
      in_parent = 1;
      Logger("child").info("from the child");
      throw ExitRequest{5};
    });
  } catch (const ExitRequest& e) {
    first = e.code;
  }
  try {
    // An ordinary exception in the work becomes an ExitRequest with code 1.
    timeout([] { throw std::runtime_error("boom"); }, {.context = "check"});
  } catch (const ExitRequest& e) {
    second = e.code;
  }
  // A work that returns ends with no exception, whatever it logged.
  timeout([] { Logger("child").info("a check that only found problems"); });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "from the child\na check that only found problems\n");
  EXPECT_EQ(in_parent, 0);
  EXPECT_EQ(first, 5);
  EXPECT_EQ(second, 1);
}

// A child that ends in time but leaves no answer is a failure, not a silent success.
TEST(Timeout, ChildThatCrashedOrCouldNotWriteItsAnswerIsAFailure) {
  testkit::TempDir dir;
  setup_logger({.directory = dir.path()});
  struct Case {
    std::string name;
    std::function<void()> work;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"crashed",
       [] {
         const rlimit no_core{0, 0};  // no core file left behind by the test
         ::setrlimit(RLIMIT_CORE, &no_core);
         // SIGABRT rather than SIGSEGV: a sanitizer build catches the latter and exits instead.
         ::raise(SIGABRT);
       }, "Network status check ended without an answer: stopped by signal 6"},
      {"killed", [] { ::raise(SIGKILL); }, "Network status check ended without an answer: stopped by signal 9"},
      {"answer to a full disk",
       [] {
         // Every write to /dev/full fails, so the child's output cannot be delivered.
         if (!std::freopen("/dev/full", "w", stdout)) std::abort();
         Logger("child").info(std::string(100000, 'x'));
       },
       "Network status check ended without an answer: its output could not be written"},
  };
  // A child that leaves no answer must surface as std::runtime_error with a message; an
  // ExitRequest would carry only a code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      timeout(c.work, {.context = "Network status check", .timeout_seconds = 30});
      ADD_FAILURE() << "reported as success";
    } catch (const ExitRequest&) {
      ADD_FAILURE() << "an exit request carries no message";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
    }
  }
  // A work that failed after its answer passes its status on; one that returns is a success.
  try {
    timeout([] { throw ExitRequest{3}; });
    ADD_FAILURE() << "a failed work reported as success";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.code, 3);
  }
  try {
    timeout([] { throw std::runtime_error("cannot read the configuration"); });
    ADD_FAILURE() << "a failed work reported as success";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.code, 1);
  }
  EXPECT_NO_THROW(timeout([] {}));
}

TEST(Timeout, InThreadFormEndsInTimeOrAsksTheWorkToStop) {
  testkit::TempDir dir;
  setup_logger({.directory = dir.path()});
  testing::internal::CaptureStdout();
  int ran = 0;
  EXPECT_TRUE(timeout_in_thread([&](std::stop_token) { ran = 1; }, {.timeout_seconds = 5}));
  EXPECT_EQ(ran, 1) << "the work runs in this process";
  // Inside the limit, the work's exception passes through unchanged, unlike timeout(), which turns
  // it into an ExitRequest.
  EXPECT_THROW(timeout_in_thread([](std::stop_token) { throw std::runtime_error("boom"); }), std::runtime_error);

  bool saw_stop = false;
  const auto start = std::chrono::steady_clock::now();
  // The work polls its stop token every 5 ms. At the 0.2 s limit the call returns false, the JSON
  // timeout line is printed, and the exception the work throws after seeing the stop is not passed
  // on.
  const bool in_time = timeout_in_thread(
      [&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        saw_stop = true;
        throw std::runtime_error("dropped after the stop request");
      },
      {.context = "Metering status check", .timeout_seconds = 0.2, .format = "json"});
  EXPECT_FALSE(in_time);
  EXPECT_TRUE(saw_stop);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\"status\": \"NOK\", \"error\": \"timeout\", \"message\": \"Timeout limit reached (0.2 sec) for Metering "
            "status check ...\"}\n");
  try {
    // With exit_on_timeout set, the timeout ends in an ExitRequest carrying exit_code_on_timeout,
    // here 4.
    timeout_in_thread([](std::stop_token stop) { while (!stop.stop_requested()) std::this_thread::yield(); },
                      {.timeout_seconds = 0.1, .exit_on_timeout = true, .exit_code_on_timeout = 4});
    ADD_FAILURE() << "no exit request";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.code, 4);
  }
}

}  // namespace
}  // namespace vela::utils
