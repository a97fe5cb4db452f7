#include "utils/timeout.hpp"

#include <signal.h>
#include <unistd.h>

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
  return [pid_file] {
    testkit::write_file(pid_file, std::to_string(::getpid()));
    for (;;) ::pause();
  };
}

bool process_gone(const fs::path& pid_file) {
  pid_t pid = std::stoi(testkit::read_file(pid_file));
  return ::kill(pid, 0) != 0;
}

TEST(Timeout, Messages) {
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
  EXPECT_NE(log.find("DEBUG - MainThread - Start Metering status check with timeout decorator (0.5 sec)"), std::string::npos);
  EXPECT_NE(log.find("DEBUG - MainThread - Timeout limit reached (0.5 sec) for Metering status check ..."), std::string::npos);
}

TEST(Timeout, TableFormatLogsAnErrorAndGoesOnWithoutExit) {
  testkit::TempDir dir;
  setup_logger({.directory = dir.path()});
  testing::internal::CaptureStdout();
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

TEST(Timeout, WorkThatEndsInTimeRunsInAChildAndIsNotReported) {
  testkit::TempDir dir;
  setup_logger({.directory = dir.path()});
  testing::internal::CaptureStdout();
  int in_parent = 0;
  // The work's failure (an exit request, an exception) stays in the child.
  timeout([&] {
    in_parent = 1;
    Logger("child").info("from the child");
    throw ExitRequest{5};
  });
  timeout([] { throw std::runtime_error("boom"); }, {.context = "check"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "from the child\n");
  EXPECT_EQ(in_parent, 0);
}

}  // namespace
}  // namespace vela::utils
