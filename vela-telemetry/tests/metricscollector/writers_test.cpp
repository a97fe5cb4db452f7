// Event logs, reports and retry: rotation read back from disk, escapes, take-over of a channel
// name, whole reports, and retry's pause ended by a stop request.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "metricscollector/metrics_logger.hpp"
#include "metricscollector/retry.hpp"
#include "testkit/mount_ns.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/logging.hpp"
#include "utils/stop_signal.hpp"

namespace {

namespace mc = vela::metricscollector;
namespace fs = std::filesystem;
using mc::Json;

// An event whose line (with its line break) is exactly `bytes` long.
Json event_of_line_length(std::size_t bytes) {
  // The overhead is the text of the event with an empty k, plus one byte for the line break.
  // Padding k with that many fewer x's gives the exact length. For example, if the empty event
  // prints as 9 characters, a 300-byte line gets 290 x's. bytes must be at least the overhead.
  Json e = {{"k", ""}};
  const std::size_t overhead = mc::event_line_text(e).size() + 1;
  e["k"] = std::string(bytes - overhead, 'x');
  return e;
}

// This returns which of base, base.1 … base.up_to exist, as file names, in that order.
std::vector<std::string> present(const fs::path& base, int up_to) {
  std::vector<std::string> out;
  if (fs::exists(base)) out.push_back(base.filename().string());
  for (int i = 1; i <= up_to; ++i)
    if (fs::exists(base.string() + "." + std::to_string(i))) out.push_back(base.filename().string() + "." + std::to_string(i));
  return out;
}

struct RotationCase {
  std::string name;
  std::uintmax_t max_bytes;
  int backup_count;
  std::vector<std::size_t> records;  // line lengths, in order
  std::vector<std::string> files;    // expected afterwards
  // This is the expected size of the base file alone after all records are written.
  std::uintmax_t current_size;       // of the file itself
};

// The cases show the rule. Before writing, the logger rotates when the current size plus the
// record would reach max_bytes. For 1000/2 with 300-byte records, files fill to 900, so ten
// records leave 300 bytes current and two backups. Exactly 600 of 600 rotates, but 601 does not.
// max_bytes 0 or backup_count 0 turns rotation off. A record longer than max_bytes still rotates a
// non-empty file and then stands alone.
TEST(MetricsLogger, RotationRule) {
  const std::vector<RotationCase> cases = {
      {"1000/2 with 300-byte records", 1000, 2, std::vector<std::size_t>(10, 300), {"e.log", "e.log.1", "e.log.2"}, 300},
      {"exactly max_bytes rotates first", 600, 1, {300, 300}, {"e.log", "e.log.1"}, 300},
      {"one byte short stays", 601, 1, {300, 300}, {"e.log"}, 600},
      {"max_bytes 0 never rotates", 0, 3, std::vector<std::size_t>(5, 300), {"e.log"}, 1500},
      {"backup_count 0 keeps growing", 500, 0, std::vector<std::size_t>(5, 300), {"e.log"}, 1500},
      {"a long record rotates a full file", 1000, 2, {300, 300, 300, 300, 5000}, {"e.log", "e.log.1", "e.log.2"}, 5000},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    const fs::path log = dir / "e.log";
    // The case index makes each logger name unique, since a second logger of the same name takes
    // over the channel.
    mc::MetricsLogger logger("rotation." + std::to_string(&c - &cases[0]), log, c.max_bytes, c.backup_count);
    for (auto bytes : c.records) logger.process(event_of_line_length(bytes));
    EXPECT_EQ(present(log, 5), c.files) << c.name;
    EXPECT_EQ(fs::file_size(log), c.current_size) << c.name;
    for (const auto& f : present(log, 5)) {
      // When rotation is on, a file larger than max_bytes can only be one oversized record.
      if (c.max_bytes > 0 && c.backup_count > 0 && fs::file_size(dir / f) > c.max_bytes) {
        EXPECT_EQ(testkit::lines(testkit::read_file(dir / f)).size(), 1u) << c.name << " " << f;
      }
      for (const auto& line : testkit::lines(testkit::read_file(dir / f))) EXPECT_TRUE(Json::accept(line)) << c.name;
    }
  }
}

// The current file is empty, so even an oversized record goes into it. Both existing backups must
// stay untouched.
TEST(MetricsLogger, AnEmptyFileIsNeverRotatedAwayPushingOutARealBackup) {
  testkit::TempDir dir;
  dir.write("e.log", "");
  dir.write("e.log.1", "{\"newest\": 1}\n");
  dir.write("e.log.2", "{\"oldest\": 2}\n");
  mc::MetricsLogger logger("empty-file", dir / "e.log", 1000, 2);
  logger.process(event_of_line_length(5000));
  EXPECT_EQ(fs::file_size(dir / "e.log"), 5000u);
  EXPECT_EQ(testkit::read_file(dir / "e.log.1"), "{\"newest\": 1}\n");
  EXPECT_EQ(testkit::read_file(dir / "e.log.2"), "{\"oldest\": 2}\n");
}

// On a full disk a record is cut short: the file is cut back to whole lines, so the records
// that fit later are still readable. Runs in a child with a private 64 KiB tmpfs.
TEST(MetricsLogger, AShortWriteOnAFullDiskIsCutBack) {
  TESTKIT_REQUIRE_MOUNT_NS();
  testkit::TempDir dir;
  const fs::path folder = dir / "disk";
  fs::create_directories(folder);
  // The fork keeps the private mount namespace and the small tmpfs confined to the child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Mounts are made private before the tmpfs is mounted, so it does not show up outside the
    // child. Exit status 2 reports any failure in this setup.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
      _exit(2);
    int status = 0;
    {
      // The inner scope destroys the logger before _exit, which runs no destructors.
      mc::MetricsLogger logger("full-disk", folder / "e.log", 0, 0);
      // Forty records of 3000 bytes come to about twice the 64 KiB of the tmpfs, so writes must
      // run short.
      for (int i = 0; i < 40; ++i) logger.process(event_of_line_length(3000));
      // Room for small records again once the big ones stopped fitting.
      for (int i = 0; i < 3; ++i) logger.process(event_of_line_length(100));
      const std::string text = testkit::read_file(folder / "e.log");
      if (text.empty() || text.back() != '\n') status = 3;
      for (const auto& line : testkit::lines(text)) {
        if (!Json::accept(line)) status = 4;
      }
    }
    // _exit leaves the test framework's exit handling in the child undone, and only the status is
    // reported.
    _exit(status);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no tmpfs, 3: a partial last line, 4: a spoiled line";
}

TEST(MetricsLogger, OneCompactAsciiLinePerEventAlsoInTheMainLog) {
  testkit::TempDir dir;
  vela::utils::LoggerSettings settings;
  settings.directory = dir.path();
  settings.file_name = "main.log";
  settings.console = false;
  vela::utils::setup_logger(settings);
  mc::MetricsLogger logger("metrics.events", dir / "events.log", 0, 0);
  logger.process(Json{{"name", "caf\xc3\xa9"}, {"value", 1.0}, {"n", {{"b", 1}, {"a", 2}}}});
  const std::string expected = R"({"name": "caf\u00e9", "value": 1.0, "n": {"b": 1, "a": 2}})";
  EXPECT_EQ(testkit::read_file(dir / "events.log"), expected + "\n");
  const std::string main_log = testkit::read_file(dir / "main.log");
  EXPECT_NE(main_log.find(" - metrics.events - DEBUG - MainThread - " + expected), std::string::npos) << main_log;
}

TEST(MetricsLogger, ASecondLoggerOfTheSameNameTakesTheChannelOver) {
  testkit::TempDir dir;
  mc::MetricsLogger first("takeover", dir / "a.log", 0, 0);
  first.process(Json{{"n", 1}});
  mc::MetricsLogger second("takeover", dir / "b.log", 0, 0);
  first.process(Json{{"n", 2}});
  second.process(Json{{"n", 3}});
  EXPECT_EQ(testkit::read_file(dir / "a.log"), "{\"n\": 1}\n");
  EXPECT_EQ(testkit::read_file(dir / "b.log"), "{\"n\": 2}\n{\"n\": 3}\n");
}

TEST(MetricsLogger, AMissingFolderFailsAtConstruction) {
  testkit::TempDir dir;
  EXPECT_THROW(mc::MetricsLogger("missing", dir / "no" / "e.log", 0, 0), std::runtime_error);
}

// Each process call replaces the whole file with keys sorted, two-space indent, non-ASCII escaped
// and no final line break. The longer first report leaves no tail behind. Only one entry may
// remain in the folder, and others must be able to read the report.
TEST(MetricsStatusLogger, ReplacesTheWholeReportSortedAndIndented) {
  testkit::TempDir dir;
  mc::MetricsStatusLogger report(dir / "report.json");
  report.process(Json{{"z", std::string(5000, 'z')}, {"a", 1}});
  report.process(Json{{"metrics", {{{"b", 2}, {"a", "\xc3\xa9"}}}}, {"clusterDetails", Json::object()}});
  EXPECT_EQ(testkit::read_file(dir / "report.json"),
            "{\n  \"clusterDetails\": {},\n  \"metrics\": [\n    {\n      \"a\": \"\\u00e9\",\n      \"b\": 2\n    }\n  ]\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(fs::status(dir / "report.json").permissions() & fs::perms::others_read, fs::perms::others_read);
}

// The call throws twice and then succeeds, so there are two pauses of 0.2 seconds and two pairs of
// log lines. Each message is taken after the last " - " of its line.
TEST(Retry, LogsTwoLinesPerFailurePausesAndReturnsOnSuccess) {
  testkit::TempDir dir;
  vela::utils::LoggerSettings settings;
  settings.directory = dir.path();
  settings.file_name = "main.log";
  settings.console = false;
  vela::utils::setup_logger(settings);
  vela::utils::reset_stop();
  const vela::utils::Logger logger("metricscollector.test");
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = mc::retry(
      [&] {
        if (++calls < 3) throw std::runtime_error("boom " + std::to_string(calls));
      },
      mc::Seconds(0.2), "Gather things", &logger);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(ok);
  EXPECT_EQ(calls, 3);
  EXPECT_GE(took, std::chrono::milliseconds(380));  // two pauses of 0.2 s (the clock may round)
  std::vector<std::string> messages;
  for (const auto& line : testkit::lines(testkit::read_file(dir / "main.log")))
    if (line.find("metricscollector.test - DEBUG") != std::string::npos) messages.push_back(line.substr(line.rfind(" - ") + 3));
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Error occurred during Gather things operation: boom 1",
                          "Gather things: waiting 0.2 seconds before retyring again.",
                          "Error occurred during Gather things operation: boom 2",
                          "Gather things: waiting 0.2 seconds before retyring again.",
                      }));
  // Whole seconds print without a fraction, while 0.2 prints as 0.2 in the messages above.
  EXPECT_EQ(mc::seconds_text(mc::Seconds(30)), "30");
}

// Another thread requests a stop after 200 ms. That must end the 60-second pause, and retry()
// returns false. The flag is reset at the end so later tests are not stopped.
TEST(Retry, AStopRequestEndsThePauseAtOnce) {
  vela::utils::reset_stop();
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    vela::utils::request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const bool ok = mc::retry([] { throw std::runtime_error("never"); }, mc::Seconds(60), "x", nullptr);
  stopper.join();
  EXPECT_FALSE(ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  vela::utils::reset_stop();
}

}  // namespace
