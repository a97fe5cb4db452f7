#include "utils/logging.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace vela::utils {
namespace {

namespace fs = std::filesystem;

const std::regex kRecord(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ([\w.]+) - (DEBUG|INFO|WARNING|ERROR|CRITICAL) - ([\w-]+) - (.*))");

// Each test runs in a process of its own (one ctest entry per test), so the environment and
// the process-wide handlers can be set freely.
void clear_env() {
  ::unsetenv(LOGGER_FILENAME_ENV);
  ::unsetenv(LOGGER_DIR_ENV);
  ::unsetenv(CONSOLE_LOGGING_ENV);
}

TEST(Logging, RecordLayoutNamesLoggerLevelAndThread) {
  clear_env();
  testkit::TempDir dir;
  setup_logger({.directory = dir.path()});
  testing::internal::CaptureStdout();
  Logger("utils.connection").debug("debug text");
  Logger("ingestra.put_record").warning("warning text");
  std::thread([] { Logger("doctor.network").error("from a worker"); }).join();
  std::thread([] {
    set_thread_name("retriever");
    Logger("metricscollector").critical("named");
  }).join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "warning text\nfrom a worker\nnamed\n");

  auto lines = testkit::lines(testkit::read_file(dir / "vela-telemetry.log"));
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::array<std::string, 4>> expected = {
      {"utils.connection", "DEBUG", "MainThread", "debug text"},
      {"ingestra.put_record", "WARNING", "MainThread", "warning text"},
      {"doctor.network", "ERROR", "Thread-1", "from a worker"},
      {"metricscollector", "CRITICAL", "retriever", "named"}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kRecord)) << lines[i];
    for (int f = 0; f < 4; ++f) EXPECT_EQ(m[f + 1], expected[i][f]);
  }
}

TEST(Logging, EnvironmentOverrides) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;  // "$DIR" stands for the temp folder
    bool console;
    std::string file;  // where the records land, relative to the folder ("cwd/..." for the working directory)
  };
  const std::vector<Case> cases = {
      {"defaults", {}, true, "logs/vela-telemetry.log"},
      {"file name", {{LOGGER_FILENAME_ENV, "other.log"}}, true, "logs/other.log"},
      {"folder", {{LOGGER_DIR_ENV, "$DIR/elsewhere"}}, true, "elsewhere/vela-telemetry.log"},
      {"missing folder", {{LOGGER_DIR_ENV, "$DIR/nowhere"}, {LOGGER_FILENAME_ENV, "x.log"}}, true, "cwd/x.log"},
      {"console off (false)", {{CONSOLE_LOGGING_ENV, "false"}}, false, "logs/vela-telemetry.log"},
      {"console off (0)", {{CONSOLE_LOGGING_ENV, "0"}}, false, "logs/vela-telemetry.log"},
      {"console empty", {{CONSOLE_LOGGING_ENV, ""}}, true, "logs/vela-telemetry.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    fs::create_directories(dir / "logs");
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "cwd");
    // The set-up runs in a child so that its working directory and environment are its own.
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out_pipe[1], 1);
      if (::chdir((dir / "cwd").c_str()) != 0) ::_exit(3);
      clear_env();
      for (auto [k, v] : c.env) {
        if (auto p = v.find("$DIR"); p != std::string::npos) v.replace(p, 4, dir.path().string());
        ::setenv(k.c_str(), v.c_str(), 1);
      }
      setup_logger({.directory = dir / "logs"});
      Logger("utils.test").info("hello");
      ::_exit(0);
    }
    ::close(out_pipe[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(out_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, c.console ? "hello\n" : "");
    ASSERT_TRUE(fs::exists(dir / c.file));
    EXPECT_NE(testkit::read_file(dir / c.file).find(" - utils.test - INFO - MainThread - hello\n"), std::string::npos);
  }
}

// The length of the line that logging `message` adds to the file.
std::size_t record_size(const std::string& message) {
  return format_record("t", LogLevel::Info, message).size() + 1;
}

TEST(Logging, RollsOverBeforeARecordWouldReachTheLimit) {
  clear_env();
  for (std::uintmax_t gap : {0, 1}) {  // the record reaches the limit exactly / stops one byte short
    SCOPED_TRACE(gap);
    testkit::TempDir dir;
    const std::string message = "boundary record";
    const std::uintmax_t prefill = LOG_FILE_MAX_BYTES - record_size(message) - gap;
    fs::path log = dir / "vela-telemetry.log";
    {
      std::string filler(prefill, 'x');
      filler.back() = '\n';
      testkit::write_file(log, filler);
    }
    setup_logger({.directory = dir.path(), .console = false});
    Logger("t").info(message);
    if (gap == 0) {
      EXPECT_EQ(fs::file_size(dir / "vela-telemetry.log.1"), prefill);
      EXPECT_EQ(fs::file_size(log), record_size(message));
    } else {
      EXPECT_FALSE(fs::exists(dir / "vela-telemetry.log.1"));
      EXPECT_EQ(fs::file_size(log), LOG_FILE_MAX_BYTES - 1);
    }
  }
}

TEST(Logging, BackupsShiftUpAndTheOldestIsDropped) {
  clear_env();
  testkit::TempDir dir;
  fs::path log = dir / "app.log";
  testkit::write_file(log, "current\n");
  for (int n = 1; n <= 10; ++n) testkit::write_file(dir / ("app.log." + std::to_string(n)), "backup " + std::to_string(n) + "\n");
  setup_logger({.file_name = "app.log", .directory = dir.path(), .console = false, .max_bytes = 20});
  Logger("t").info("a record longer than twenty bytes");

  EXPECT_EQ(testkit::read_file(dir / "app.log.1"), "current\n");
  for (int n = 2; n <= 10; ++n)
    EXPECT_EQ(testkit::read_file(dir / ("app.log." + std::to_string(n))), "backup " + std::to_string(n - 1) + "\n");
  EXPECT_FALSE(fs::exists(dir / "app.log.11"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 11);
  EXPECT_NE(testkit::read_file(log).find("a record longer than twenty bytes"), std::string::npos);
}

TEST(Logging, ProcessesAppendingTogetherLoseAndSplitNothing) {
  clear_env();
  testkit::TempDir dir;
  constexpr int kProcesses = 6, kRecords = 1500;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      setup_logger({.directory = dir.path(), .console = false, .max_bytes = 200 * 1024});
      Logger log("proc" + std::to_string(p));
      for (int i = 0; i < kRecords; ++i) log.info("record " + std::to_string(i) + " " + std::string(20, 'p'));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::map<std::string, std::vector<int>> seen;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    ++files;
    EXPECT_LT(fs::file_size(entry.path()), 200u * 1024) << entry.path();
    for (const auto& line : testkit::lines(testkit::read_file(entry.path()))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, kRecord)) << "torn line: " << line;
      std::string msg = m[4];
      seen[m[1]].push_back(std::stoi(msg.substr(7)));
    }
  }
  EXPECT_LE(files, 11);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProcesses));
  for (auto& [name, numbers] : seen) {
    std::sort(numbers.begin(), numbers.end());
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kRecords)) << name;
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(numbers[i], i) << name;
  }
}

TEST(Logging, AnUnwritableLogFileTurnsFileLoggingOffWithOneWarning) {
  clear_env();
  testkit::TempDir dir;
  fs::create_directories(dir / "vela-telemetry.log");  // a folder where the file should be
  setup_logger({.directory = dir.path()});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Logger("t").info("first");
  Logger("t").info("second");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "first\nsecond\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testkit::lines(err).size(), 1u) << err;
  EXPECT_NE(err.find("cannot write the log file"), std::string::npos);
}

TEST(Logging, ALinkWhereTheLogFileGoesIsNeverFollowed) {
  struct Case {
    std::string name;
    bool target_exists;
  } cases[] = {{"link to a file", true}, {"link to a file not yet there", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_env();
    testkit::TempDir dir;
    const fs::path target = dir / "victim";
    if (c.target_exists) testkit::write_file(target, "precious\n");
    fs::create_symlink(target, dir / "vela-telemetry.log");
    setup_logger({.directory = dir.path()});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Logger("t").info("first");
    Logger("t").debug("second");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "first\n") << "the command runs on";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testkit::lines(err).size(), 1u) << err;
    EXPECT_NE(err.find((dir / "vela-telemetry.log").string()), std::string::npos) << err;
    EXPECT_NE(err.find("symbolic link"), std::string::npos) << err;
    if (c.target_exists) {
      EXPECT_EQ(testkit::read_file(target), "precious\n");
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

TEST(Logging, NothingIsWrittenUntilTheFirstRecord) {
  clear_env();
  testkit::TempDir dir;
  setup_logger({.directory = dir.path()});
  EXPECT_EQ(log_file_path(), dir / "vela-telemetry.log");
  EXPECT_FALSE(fs::exists(dir / "vela-telemetry.log"));
}

}  // namespace
}  // namespace vela::utils
