// Gathering: the wildcard search, excludes, the label filter and the time window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>

#include "logging/logger.hpp"
#include "processor/glob.hpp"
#include "processor/log.hpp"
#include "processor/workspace_plan.hpp"
#include "testkit/temp_dir.hpp"

namespace gleanix::processor {
namespace {

namespace fs = std::filesystem;

// * and ? match a leading dot but never "/". Classes take ranges, "^" negation and an escaped "]".
// Backslash escapes, while braces and "~" are plain characters. In the last multi-byte cases, ?
// and a range each take a whole multi-byte character, so two extra bytes match one ?.
TEST(MatchPattern, ElementRules) {
  struct Case {
    std::string pattern, name;
    bool matches;
  } cases[] = {
      {"*", ".hidden", true},        {"*.log", ".log", true},      {"?a", ".a", true},
      {"*", "a/b", false},           {"a*b", "a/b", false},        {"?", "/", false},
      {"a?c", "abc", true},          {"a?c", "ac", false},         {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},      {"[^a-c]x", "dx", true},      {"[\\]]", "]", true},
      {"\\*", "*", true},            {"\\*", "a", false},          {"{a,b}", "a", false},
      {"{a,b}", "{a,b}", true},      {"~", "~", true},             {"*.log*", "app.log.1", true},
      {"a*b*c", "aXbYbZc", true},    {"a*b*c", "aXbYbZ", false},   {"\xc3\xa9?", "\xc3\xa9\xc3\xa9", true},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},                   {"", "", true},
  };
  for (const auto& c : cases) {
    auto matched = MatchPattern(c.pattern, c.name);
    ASSERT_TRUE(matched.ok()) << c.pattern;
    EXPECT_EQ(matched.value(), c.matches) << c.pattern << " vs " << c.name;
  }
}

// The whole pattern is checked. "zzz[" already fails to match "abc" at its first character, yet it
// is still an error.
TEST(MatchPattern, MalformedPatternsAreErrorsEvenWithoutAMatch) {
  for (const std::string pattern : {"[", "[]", "[a", "[a-", "[a-]", "[-a]", "a\\", "[^]", "x*[", "zzz["}) {
    auto matched = MatchPattern(pattern, "abc");
    ASSERT_FALSE(matched.ok()) << pattern;
    EXPECT_EQ(matched.error().message, "syntax error in pattern");
  }
}

// dir.log is a folder holding a file, and sub/deep.log is one level deeper than the patterns
// reach.
class GlobTree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"logs/app.log", "logs/.hidden.log", "logs/b.log", "logs/sub/deep.log", "other/a.log",
                             "logs/dir.log/inner.log"}) {
      dir_.write(file, "x\n");
    }
  }
  std::string p(const std::string& rel) const { return (dir_ / rel).string(); }
  testkit::TempDir dir_{"gleanix-glob"};
};

TEST_F(GlobTree, HiddenFilesAndFoldersMatchWithoutRecursion) {
  auto matches = Glob(p("logs/*.log"));
  ASSERT_TRUE(matches.ok());
  EXPECT_EQ(matches.value(), (std::vector<std::string>{p("logs/.hidden.log"), p("logs/app.log"), p("logs/b.log"),
                                                        p("logs/dir.log")}));
  auto nested = Glob(p("*/*.log"));
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested.value(), (std::vector<std::string>{p("logs/.hidden.log"), p("logs/app.log"), p("logs/b.log"),
                                                       p("logs/dir.log"), p("other/a.log")}));
  auto noDoubleStar = Glob(p("**/deep.log"));
  ASSERT_TRUE(noDoubleStar.ok());
  EXPECT_TRUE(noDoubleStar.value().empty()) << "** is one element, not a recursive search";
}

TEST_F(GlobTree, LiteralPathsMissingFoldersAndErrors) {
  EXPECT_EQ(Glob(p("logs/app.log")).value(), std::vector<std::string>{p("logs/app.log")});
  // A literal path without wildcards comes back as written, doubled slash included.
  EXPECT_EQ(Glob(p("logs//app.log")).value(), std::vector<std::string>{p("logs//app.log")}) << "kept as written";
  EXPECT_TRUE(Glob(p("missing/*.log")).value().empty());
  EXPECT_TRUE(Glob(p("logs/nothing")).value().empty());
  // With a wildcard, the "./" element is removed from each match.
  EXPECT_EQ(Glob(p("logs/./*.log")).value().front(), p("logs/.hidden.log")) << "matches come out cleaned";
  auto bad = Glob(p("logs/[.log"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "syntax error in pattern");
  const fs::path cwd = fs::current_path();
  // The working folder is changed only around the relative Glob call and restored before any
  // assertion can stop the test.
  fs::current_path(dir_.path() / "logs");
  auto relative = Glob("*.log");
  fs::current_path(cwd);
  EXPECT_EQ(relative.value(), (std::vector<std::string>{".hidden.log", "app.log", "b.log", "dir.log"}));
}

TEST_F(GlobTree, UnreadableFolderGivesNoMatches) {
  // As root every folder is readable, so the case cannot be made.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  ::chmod(p("other").c_str(), 0);
  auto matches = Glob(p("other/*"));
  ::chmod(p("other").c_str(), 0755);
  ASSERT_TRUE(matches.ok());
  EXPECT_TRUE(matches.value().empty());
}

// Only a relative path is joined to the prefix with the separator. An absolute path or an empty
// prefix leaves the path unchanged.
TEST(PrefixAndExcludes, RelativePathsGetThePrefix) {
  EXPECT_EQ(appendRelativePrefix("logs/*.log", "/srv", "/"), "/srv/logs/*.log");
  EXPECT_EQ(appendRelativePrefix("/var/log/x", "/srv", "/"), "/var/log/x");
  EXPECT_EQ(appendRelativePrefix("logs/x", "", "/"), "logs/x");

  testkit::TempDir dir("gleanix-excl");
  dir.write("a.log", "");
  dir.write("b.log", "");
  dir.write("c.txt", "");
  const std::string prefix = dir.path().string();
  // Patterns are searched in order. The malformed "[" is reported and stops the search, so matches
  // found before it are kept and "b.log" after it is not searched.
  auto excludes = getExcludes({"*.txt", "a.log", "[", "b.log"}, "app", prefix, "/");
  ASSERT_TRUE(excludes.error.has_value()) << "a malformed pattern is reported";
  EXPECT_EQ(excludes.error->message, "syntax error in pattern");
  EXPECT_TRUE(excludes.contains(prefix + "/c.txt"));
  EXPECT_TRUE(excludes.contains(prefix + "/a.log"));
  EXPECT_FALSE(excludes.contains(prefix + "/b.log")) << "patterns after the malformed one are not searched";
}

// The start is in milliseconds and compared with the modification time, here 1000 s, that is
// 1,000,000 ms. A file is excluded only when modified before the start.
TEST(TimeWindow, StartBoundByModificationTimeEndBoundByCreationTime) {
  struct stat status {};
  status.st_mtim.tv_sec = 1000;  // 1,000,000 ms
  struct Case {
    std::optional<int64_t> birth;
    int64_t start, end;
    bool excluded;
  } cases[] = {
      {std::nullopt, 0, 0, false},
      {std::nullopt, 1000000, 0, false},        // modified exactly at the start
      {std::nullopt, 1000001, 0, true},         // modified before the start
      {std::nullopt, 0, 1, false},              // no creation time: the end never excludes
      {int64_t{900}, 0, 899999, true},          // created after the end
      {int64_t{900}, 0, 900000, false},
      {int64_t{900}, 999999, 900000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(excludeFileByDate("f", status, c.birth, c.start, c.end), c.excluded)
        << "start " << c.start << " end " << c.end;
  }
}

// Collects log entries to check what gathering reports.
struct Capture : logging::Writer {
  std::vector<std::string> lines;
  std::mutex mutex;
  // Each entry is appended under the mutex, so concurrent writers cannot interleave. has reads the
  // lines after planning has returned.
  void Write(std::string_view line) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  bool has(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  }
};

class Gathering : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<Capture>();
    // The logger is replaced in SetUp and cleared in TearDown, so no later test writes into this
    // capture.
    SetLogger(std::make_shared<logging::Logger>(capture_));
    dir_.write("app/a.log", "aaaa");
    dir_.write("app/.b.log", "bb");
    dir_.write("app/skip.log", "ss");
    dir_.write("sys/syslog", "sys");
    config_.OutputLocation = "out";
    config_.FileRelativePrefix = dir_.path().string();
    // 1 MiB is far above the few bytes of these files.
    config_.WorkspaceLimitBytes = 1 << 20;
  }
  void TearDown() override { SetLogger(nullptr); }
  void entry(const std::string& label, const std::string& path, std::vector<std::string> excludes = {},
             bool mandatory = false) {
    models::CollectedFile file;
    file.Label = label;
    file.Path = path;
    file.Excludes = std::move(excludes);
    file.Mandatory = mandatory;
    config_.Files.push_back(file);
  }
  models::Result<Plan> plan(std::vector<std::string> labels = {}, int64_t start = 0, int64_t end = 0) {
    // Host and time stamp are fixed so workspace names do not depend on the machine or clock.
    return PlanWorkspaces(config_, labels, start, end, "host", "2024-01-31-08-15-00-123456");
  }
  // Gathers a label's source names over all workspaces, in plan order.
  std::vector<std::string> sources(const Plan& plan, const std::string& label) {
    std::vector<std::string> out;
    for (const auto& ws : plan.Workspaces) {
      auto it = ws.FilesPerLabel.find(label);
      if (it == ws.FilesPerLabel.end()) continue;
      for (const auto& f : it->second) out.push_back(f.FileName);
    }
    return out;
  }
  std::string p(const std::string& rel) const { return (dir_ / rel).string(); }

  testkit::TempDir dir_{"gleanix-gather"};
  models::CollectorConfig config_;
  std::shared_ptr<Capture> capture_;
};

TEST_F(Gathering, ExcludesDropMatchesButStillCountAsFound) {
  entry("app", "app/*", {"app/skip.log"});
  auto result = plan();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(sources(result.value(), "app"), (std::vector<std::string>{p("app/.b.log"), p("app/a.log")}));
  EXPECT_TRUE(capture_->has("File '" + p("app/skip.log") + "' will be excluded from label 'app'"));
  // The total is 6, from a.log (4) and .b.log (2). The file dropped by an exclude is not counted.
  EXPECT_EQ(result.value().TotalSize, 6);

  config_.Files.clear();
  entry("app", "app/*", {"app/*"});
  auto allExcluded = plan();
  // The pattern did match, so there is no "not found" error even though every match was excluded.
  ASSERT_TRUE(allExcluded.ok()) << "something matched, so the run goes on with an empty plan";
  EXPECT_TRUE(allExcluded.value().Workspaces.empty());
}

TEST_F(Gathering, LabelFilterAndMandatoryEntries) {
  entry("app", "app/a.log");
  entry("sys", "sys/syslog");
  // The mandatory entry is planned whatever label filter is given.
  entry("must", "app/.b.log", {}, true);
  struct Case {
    std::vector<std::string> labels;
    std::vector<std::string> app, sys, must;
  } cases[] = {
      {{}, {p("app/a.log")}, {p("sys/syslog")}, {p("app/.b.log")}},
      {{"sys"}, {}, {p("sys/syslog")}, {p("app/.b.log")}},
      {{"a", "", "b"}, {}, {}, {p("app/.b.log")}},
      {{"App"}, {}, {}, {p("app/.b.log")}},  // labels are case-sensitive
  };
  for (const auto& c : cases) {
    auto result = plan(c.labels);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(sources(result.value(), "app"), c.app);
    EXPECT_EQ(sources(result.value(), "sys"), c.sys);
    EXPECT_EQ(sources(result.value(), "must"), c.must);
  }
  // A label left out by the filter is logged as skipped.
  EXPECT_TRUE(capture_->has("Label 'app' will be skipped from processing."));
}

// Planning fails in three ways here: with no entries, with a filter that matches no label, and
// with patterns that match no file.
TEST_F(Gathering, NothingSelectedOrMatchedIsAnError) {
  auto none = plan();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "Not found any files to process!");
  entry("app", "app/a.log");
  auto unknownLabel = plan({"nope"});
  ASSERT_FALSE(unknownLabel.ok());
  EXPECT_EQ(unknownLabel.error().message, "Not found any files to process!");
  config_.Files[0].Path = "app/none-*";
  auto noMatch = plan();
  ASSERT_FALSE(noMatch.ok());
  // The logged pattern already carries the relative prefix.
  EXPECT_TRUE(capture_->has("Not found any matches for path pattern: " + p("app/none-*") + " (label: app)"));
}

TEST_F(Gathering, MalformedFilePatternEndsTheRun) {
  entry("app", "app/[");
  auto result = plan();
  ASSERT_FALSE(result.ok());
  // A malformed file pattern fails the whole plan with the pattern error.
  EXPECT_EQ(result.error().message, "syntax error in pattern");
}

TEST_F(Gathering, FolderMatchesAndBrokenLinks) {
  // A link to a missing target cannot be stat'ed, so it is logged and left out.
  fs::create_symlink(p("missing"), p("app/broken.log"));
  entry("app", "app/*");
  entry("dirs", "*");
  auto result = plan();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(sources(result.value(), "app"), (std::vector<std::string>{p("app/.b.log"), p("app/a.log"), p("app/skip.log")}))
      << "a link whose target is gone is logged and skipped";
  EXPECT_TRUE(capture_->has("stat " + p("app/broken.log") + ": no such file or directory"));
  // The "*" entry matches the folders app and sys, and they are planned like files.
  EXPECT_EQ(sources(result.value(), "dirs"), (std::vector<std::string>{p("app"), p("sys")}))
      << "folders matched by a pattern are planned like files";
}

TEST_F(Gathering, StartTimeDropsOldFilesThatStillCount) {
  const std::string old = p("app/a.log");
  // The access and modification times are set to 1000 s, before the 2000 s start.
  struct utimbuf times {1000, 1000};
  ::utime(old.c_str(), &times);
  entry("app", "app/*.log");
  auto result = plan({}, 2000 * 1000);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(sources(result.value(), "app"), (std::vector<std::string>{p("app/.b.log"), p("app/skip.log")}));
  // The total is 8, from a.log (4), .b.log (2) and skip.log (2). The file outside the window is
  // dropped but still counted.
  EXPECT_EQ(result.value().TotalSize, 8) << "a file outside the window still counts";
  EXPECT_TRUE(capture_->has("Skipping processing file '" + old + "' as creation time is larger than 'start-time' parameter"));
  EXPECT_TRUE(capture_->has("File '" + old + "' will be excluded as out of date range"));

  // An end of 1 ms excludes nothing, because no creation time is reported for these files.
  auto endOnly = plan({}, 0, 1);
  ASSERT_TRUE(endOnly.ok());
  EXPECT_EQ(sources(endOnly.value(), "app").size(), 3u) << "the file status reports no creation time here";
}

// The same path in two entries is planned once under each label, with no merging of duplicates.
TEST_F(Gathering, SameFileInTwoEntriesIsCollectedTwice) {
  entry("one", "app/a.log");
  entry("two", "app/a.log");
  auto result = plan();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(sources(result.value(), "one").size(), 1u);
  EXPECT_EQ(sources(result.value(), "two").size(), 1u);
}

}  // namespace
}  // namespace gleanix::processor
