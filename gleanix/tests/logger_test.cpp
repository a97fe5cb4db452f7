// The JSON-lines logger and its rotating file writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "logging/logger.hpp"
#include "logging/rotating_writer.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace gleanix::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// The cases cover escaping of <, & and >; quotes, backslashes and control characters; invalid
// UTF-8 becoming U+FFFD, with one replacement per byte of a cut sequence ("cut" gives two); valid
// multibyte text kept raw; and U+2028 written escaped.
TEST(LogEntry, LayoutAndEscaping) {
  struct Case {
    std::string message;
    std::string escaped;  // the "msg" value as written, quotes included
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"quote \" back \\ slash", R"("quote \" back \\ slash")"},
      {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
      {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"bad \xff utf8", R"("bad \ufffd utf8")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"sep \xe2\x80\xa8", R"("sep \u2028")"},
  };
  for (const auto& c : cases) {
    // The keys always come in the order level, msg, time, and each entry ends in one newline,
    // which keeps the file one JSON object per line.
    EXPECT_EQ(FormatEntry(Level::Info, c.message, "14 Dec 23 17:27 UTC"),
              "{\"level\":\"info\",\"msg\":" + c.escaped + ",\"time\":\"14 Dec 23 17:27 UTC\"}\n")
        << c.message;
  }
  EXPECT_EQ(FormatEntry(Level::Debug, "x", "t"), "{\"level\":\"debug\",\"msg\":\"x\",\"time\":\"t\"}\n");
  EXPECT_EQ(FormatEntry(Level::Error, "x", "t"), "{\"level\":\"error\",\"msg\":\"x\",\"time\":\"t\"}\n");
}

TEST(LogEntry, TimeIsLocalDayMonthYearHourMinuteZone) {
  // Only the shape is checked, such as "14 Dec 23 17:27 UTC", because the local zone and clock
  // differ from machine to machine; the zone may be any token without spaces.
  const std::string time = EntryTime();
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d\d \d\d:\d\d \S+)")))
      << time;
}

// Collects entries in memory.
struct MemoryWriter : Writer {
  // The lock guards lines because Logger may call Write from several threads at once.
  std::mutex mutex;
  std::vector<std::string> lines;
  void Write(std::string_view line) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
};

TEST(Logger, ThresholdAndConcurrentEntriesNeverInterleave) {
  auto writer = std::make_shared<MemoryWriter>();
  // With an Info threshold the Debug entry is dropped while the Info and Error entries are kept,
  // which gives the two lines asserted below.
  Logger infoOnly(writer, Level::Info);
  infoOnly.Debug("hidden");
  infoOnly.Infof("shown {}", 1);
  infoOnly.Errorf("shown {}", 2);
  ASSERT_EQ(writer->lines.size(), 2u);

  testkit::TempDir dir("gleanix-log");
  auto file = std::make_shared<RotatingFileWriter>(dir / "gleanix.log");
  // There is no threshold argument here, yet all 4000 debug entries are expected in the file, so
  // this constructor lets debug entries through.
  Logger logger(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Eight threads each write 500 entries with 100 characters of padding, long enough that a torn
    // or mixed write would break a line.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) logger.Debugf("worker {} entry {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> seen;
  for (const auto& line : testkit::lines(testkit::read_file(dir / "gleanix.log"))) {
    const auto entry = nlohmann::json::parse(line);  // throws on a torn line
    // Exactly three keys per parsed line shows that no two entries were merged into one line.
    ASSERT_EQ(entry.size(), 3u);
    seen.insert(entry["msg"].get<std::string>());
  }
  // Each message is unique by thread and index, so 8 × 500 = 4000 distinct messages proves none
  // was lost.
  EXPECT_EQ(seen.size(), 8u * 500u);
}

// The result holds every name except the live log, link targets and non-backup files included, and
// it is sorted so comparisons do not depend on directory order.
std::vector<std::string> backupsIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != "gleanix.log") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RotatingWriter, BackupNameCarriesUtcTimeWithMilliseconds) {
  const auto when = system_clock::from_time_t(1706688900) + std::chrono::milliseconds(123);  // 2024-01-31 08:15:00
  // BackupName keeps the folder and puts "-", the UTC time with "-" in place of ":" and the
  // milliseconds in front of the extension.
  EXPECT_EQ(RotatingFileWriter::BackupName("/var/log/x/gleanix.log", when), "/var/log/x/gleanix-2024-01-31T08-15-00.123.log");
  EXPECT_EQ(RotatingFileWriter::BackupName("gleanix.log", when), "gleanix-2024-01-31T08-15-00.123.log");
}

TEST(RotatingWriter, RotatesBeforeAnEntryWouldPassTheLimit) {
  testkit::TempDir dir("gleanix-log");
  const std::string entry(40, 'a');
  {
    // The first field of RotationPolicy is the byte limit, as the sums in the comments below show.
    RotatingFileWriter writer(dir / "gleanix.log", RotationPolicy{100, 5, 28});
    writer.Write(entry + "\n");
    writer.Write(entry + "\n");  // 82 bytes: still fits
    EXPECT_TRUE(backupsIn(dir.path()).empty());
    // 82 + 41 = 123 bytes would pass 100, so the file is moved to a backup before this entry is
    // written.
    writer.Write(entry + "\n");  // 123 > 100: rotate first
    // Even an empty file cannot take 200 bytes under a 100-byte limit, so this entry is neither
    // written nor a cause of a second rotation; one backup is left.
    writer.Write(std::string(200, 'b'));  // larger than the limit itself: dropped
  }
  const auto backups = backupsIn(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(gleanix-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)"))) << backups[0];
  // The backup holds the first two entries and the live file holds only the third.
  EXPECT_EQ(testkit::read_file(dir / backups[0]), entry + "\n" + entry + "\n");
  EXPECT_EQ(testkit::read_file(dir / "gleanix.log"), entry + "\n");
}

TEST(RotatingWriter, FullExistingFileIsRotatedOnTheFirstEntry) {
  testkit::TempDir dir("gleanix-log");
  const fs::path log = dir / "gleanix.log";
  {
    std::ofstream out(log);
  }
  // 20 MiB is the limit of the one-argument constructor: a file already at it is rotated on the
  // first write, since any non-empty entry would pass it.
  fs::resize_file(log, 20 * 1024 * 1024);  // exactly at the limit
  ::chmod(log.c_str(), 0640);
  RotatingFileWriter writer(log);
  writer.Write("first\n");
  const auto backups = backupsIn(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(fs::file_size(dir / backups[0]), 20u * 1024 * 1024);
  EXPECT_EQ(testkit::read_file(log), "first\n");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms(0640)) << "the new file keeps the old bits";
}

TEST(RotatingWriter, ExistingFileWithRoomIsAppendedTo) {
  testkit::TempDir dir("gleanix-log");
  // Four bytes are far below the default limit, so the writer appends instead of truncating or
  // rotating.
  testkit::write_file(dir / "gleanix.log", "old\n");
  {
    RotatingFileWriter writer(dir / "gleanix.log");
    writer.Write("new\n");
  }
  EXPECT_EQ(testkit::read_file(dir / "gleanix.log"), "old\nnew\n");
  EXPECT_TRUE(backupsIn(dir.path()).empty());
}

TEST(RotatingWriter, KeepsFiveNewestBackupsAndNoneOlderThan28Days) {
  testkit::TempDir dir("gleanix-log");
  const auto now = system_clock::now();
  std::vector<std::string> recent;
  for (int i = 1; i <= 5; ++i) {
    // The backups are named by BackupName itself, one to five hours old, so the cleanup can read
    // their times back from the names.
    const std::string name = fs::path(RotatingFileWriter::BackupName(dir / "gleanix.log", now - std::chrono::hours(i))).filename();
    testkit::write_file(dir / name, "backup\n");
    recent.push_back(name);
  }
  // Forty days is past the 28-day age limit, so this backup goes whatever the count.
  const std::string old = fs::path(RotatingFileWriter::BackupName(dir / "gleanix.log", now - std::chrono::hours(24 * 40))).filename();
  testkit::write_file(dir / old, "old\n");
  // This name has the gleanix- prefix but no time part, so the cleanup must leave it alone.
  testkit::write_file(dir / "gleanix-notes.log", "not a backup\n");
  testkit::write_file(dir / "gleanix.log", "current\n");
  {
    RotatingFileWriter writer(dir / "gleanix.log", RotationPolicy{12, 5, 28});
    writer.Write("next entry\n");  // 8 + 11 > 12: rotate, a sixth backup appears
  }
  // Before cleanup there are six recent backups, the 40-day one and the notes; age removes the old
  // one and the count of five removes the five-hour one.
  auto remaining = backupsIn(dir.path());
  EXPECT_EQ(std::count(remaining.begin(), remaining.end(), old), 0) << "older than 28 days";
  EXPECT_EQ(std::count(remaining.begin(), remaining.end(), recent.back()), 0) << "the oldest of six";
  EXPECT_EQ(std::count(remaining.begin(), remaining.end(), "gleanix-notes.log"), 1) << "names without a time stay";
  // The new backup and the ones one to four hours old make five, plus the notes.
  EXPECT_EQ(remaining.size(), 6u);  // five backups and the notes
}

TEST(RotatingWriter, CreatesMissingFolderAndNewFileWith0644) {
  testkit::TempDir dir("gleanix-log");
  // A fixed umask of 022 makes the expected modes independent of the environment; the old mask is
  // restored afterwards.
  const mode_t old = ::umask(022);
  {
    RotatingFileWriter writer(dir / "a" / "b" / "gleanix.log");
    writer.Write("x\n");
  }
  ::umask(old);
  // The created folders get 0744 under the 022 mask, and the new file gets 0644.
  EXPECT_EQ(fs::status(dir / "a" / "b").permissions() & fs::perms::all, fs::perms(0744));
  EXPECT_EQ(fs::status(dir / "a" / "b" / "gleanix.log").permissions() & fs::perms::all, fs::perms(0644));
}

TEST(RotatingWriter, UnwritableLocationDropsEntriesSilently) {
  testkit::TempDir dir("gleanix-log");
  testkit::write_file(dir / "file", "x");
  // The folder cannot be created because "file" is a regular file, so every Write must fail
  // without throwing.
  RotatingFileWriter writer(dir / "file" / "gleanix.log");  // a parent that is a file
  writer.Write("lost\n");
  writer.Write("lost\n");
  // The file that stands in the way is left unchanged.
  EXPECT_EQ(testkit::read_file(dir / "file"), "x");
}

TEST(RotatingWriter, LinkAtTheLogPathIsRefusedWithOneLineOnStandardError) {
  // Small or full target (append or rotate), link to a file or to a missing one: the link's
  // target is never written, created or renamed, and the refusal is said once.
  struct Case {
    const char* name;
    std::optional<std::string> target;  // nullopt: a dangling link
  };
  const std::vector<Case> cases = {{"small target", "keep\n"},
                                   {"full target", std::string(150, 'f')},
                                   {"dangling link", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("gleanix-log");
    if (c.target) testkit::write_file(dir / "target", *c.target);
    // The link exists before the writer is built, so the writer itself must notice it at the log
    // path.
    fs::create_symlink(dir / "target", dir / "gleanix.log");
    // Both writes happen while stderr is captured; a single line afterwards shows that the refusal
    // is reported once per writer, not once per entry.
    testing::internal::CaptureStderr();
    {
      RotatingFileWriter writer(dir / "gleanix.log", RotationPolicy{100, 5, 28});
      writer.Write("first\n");
      writer.Write("second\n");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "gleanix: not logging to " + (dir / "gleanix.log").string() + ": it is a symbolic link\n");
    EXPECT_TRUE(fs::is_symlink(dir / "gleanix.log"));
    if (c.target) {
      EXPECT_EQ(testkit::read_file(dir / "target"), *c.target);
    } else {
      EXPECT_FALSE(fs::exists(dir / "target"));
    }
    // Nothing was rotated away: the folder holds the link and its target only.
    EXPECT_EQ(backupsIn(dir.path()), c.target ? std::vector<std::string>{"target"} : std::vector<std::string>{});
  }
}

TEST(NewLogger, UsesTheLogFolderOnlyWhenItExists) {
  testkit::TempDir dir("gleanix-log");
  // The folder exists, so the log is written there; the branch where it is absent is tested only
  // in the namespace tests.
  auto logger = NewLogger("gleanix.log", dir.path().string());
  logger->Info("into the folder");
  EXPECT_NE(testkit::read_file(dir / "gleanix.log").find("into the folder"), std::string::npos);
}

}  // namespace
}  // namespace gleanix::logging
