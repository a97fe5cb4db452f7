// The workspace plan (splitting, names, destination paths) and the resource checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "models/paths.hpp"
#include "processor/resources.hpp"
#include "processor/workspace_plan.hpp"
#include "testkit/temp_dir.hpp"

namespace gleanix::processor {
namespace {

namespace fs = std::filesystem;
// Tests the workspace planner and the checks run before collection. It covers how labelled file
// entries are grouped into workspaces under a byte limit, how one file's counted size is capped,
// and how workspace names and temp folders are formed. It also covers where each collected file
// lands inside a workspace and which anonymization rules follow it, plus the memory, disk and
// page-cache checks. The Splitting fixture writes three label folders of 100, 200 and 300 bytes,
// and layout() runs PlanWorkspaces and reduces the plan to labels and sizes. The Resources fixture
// hands ValidateSystemResources a meminfo file and a shell path inside its temp folder.
constexpr const char* kStamp = "2024-01-31-08-15-00-123456";

class Splitting : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("a/1.log", std::string(100, 'a'));
    dir_.write("b/1.log", std::string(200, 'b'));
    dir_.write("c/1.log", std::string(300, 'c'));
    config_.OutputLocation = "/out";
    config_.FileRelativePrefix = dir_.path().string();
  }
  void entry(const std::string& label, const std::string& path) {
    models::CollectedFile file;
    file.Label = label;
    file.Path = path;
    config_.Files.push_back(file);
  }
  // Labels of each planned workspace, and its size.
  std::vector<std::pair<std::vector<std::string>, int64_t>> layout(std::vector<std::string> labels = {}) {
    // The plan is rebuilt on every call, so a test may change config_ between calls; "h" becomes
    // the host part of each name.
    auto plan = PlanWorkspaces(config_, labels, 0, 0, "h", kStamp);
    EXPECT_TRUE(plan.ok()) << plan.error().message;
    std::vector<std::pair<std::vector<std::string>, int64_t>> out;
    // A failed plan yields an empty layout, so the test fails on the comparison instead of reading
    // a missing value.
    if (!plan.ok()) return out;
    for (size_t i = 0; i < plan.value().Workspaces.size(); ++i) {
      const auto& ws = plan.value().Workspaces[i];
      // Names are stamp, host and index, with the index counting from 0 in plan order.
      EXPECT_EQ(ws.Name, std::string(kStamp) + "-h-" + std::to_string(i));
      std::vector<std::string> names;
      for (const auto& [label, files] : ws.FilesPerLabel) names.push_back(label);
      out.emplace_back(names, ws.Size);
    }
    return out;
  }
  using Layout = std::vector<std::pair<std::vector<std::string>, int64_t>>;
  testkit::TempDir dir_{"gleanix-plan"};
  models::CollectorConfig config_;
};

TEST_F(Splitting, LimitZeroGivesEachLabelItsOwnWorkspace) {
  entry("A", "a/*");
  entry("B", "b/*");
  entry("C", "c/*");
  EXPECT_EQ(layout(), (Layout{{{"A"}, 100}, {{"B"}, 200}, {{"C"}, 300}}));
}

TEST_F(Splitting, LabelsShareAWorkspaceUntilTheLimitIsPassed) {
  entry("A", "a/*");
  entry("B", "b/*");
  entry("C", "c/*");
  struct Case {
    int64_t limit;
    Layout expected;
  } cases[] = {
      {600, {{{"A", "B", "C"}, 600}}},
      {299, {{{"A", "B"}, 300}, {{"C"}, 300}}},  // the label that crosses the limit stays
      {300, {{{"A", "B", "C"}, 600}}},           // not past the limit while equal to it
      {99, {{{"A"}, 100}, {{"B"}, 200}, {{"C"}, 300}}},
  };
  // Limit 299: A (100) plus B (200) reaches 300, which is past 299, so B stays and the workspace
  // closes, and C starts a second one; with limit 300 the sum is not past it and C joins too.
  for (const auto& c : cases) {
    config_.WorkspaceLimitBytes = c.limit;
    EXPECT_EQ(layout(), c.expected) << "limit " << c.limit;
  }
}

TEST_F(Splitting, TrailingEntryWithoutFilesAddsNoWorkspace) {
  entry("A", "a/*");
  entry("B", "b/*");
  entry("C", "nothing/*");
  config_.WorkspaceLimitBytes = 1000;
  EXPECT_EQ(layout(), (Layout{{{"A", "B"}, 300}}));
  // Selecting labels plans only those entries, giving the same single workspace.
  EXPECT_EQ(layout({"A", "B"}), (Layout{{{"A", "B"}, 300}})) << "C not selected";
}

TEST_F(Splitting, FileLimitCapsTheCountedSize) {
  const fs::path big = dir_ / "big/huge.log";
  fs::create_directories(big.parent_path());
  { std::ofstream out(big); }
  // A sparse file reports 300 MB without using that much disk; it is counted as 104857600 bytes
  // when FileLimitBytes caps it, and at full size when the limit is 0.
  fs::resize_file(big, 300ull * 1000 * 1000);  // sparse
  entry("big", "big/*");
  config_.FileLimitBytes = 104857600;
  EXPECT_EQ(layout(), (Layout{{{"big"}, 104857600}}));
  config_.FileLimitBytes = 0;
  EXPECT_EQ(layout(), (Layout{{{"big"}, 300ll * 1000 * 1000}}));
}

TEST(WorkspaceNames, HostDotsBecomeHyphensAndFoldersLieBelowTmp) {
  // Dots in the host become hyphens; the temp folder is the root, then "tmp/", then the name, and
  // the root keeps its trailing slash.
  const auto ws = createWorkspace("a.b.c", 2, kStamp, "/data/out/");
  EXPECT_EQ(ws.Name, "2024-01-31-08-15-00-123456-a-b-c-2");
  EXPECT_EQ(ws.RootWorkDir, "/data/out/");
  EXPECT_EQ(ws.TempDir, "/data/out/tmp/2024-01-31-08-15-00-123456-a-b-c-2");
  EXPECT_EQ(ws.Size, 0);
  // The run timestamp has the same shape as kStamp: year, five two-digit fields, and a six-digit
  // fraction.
  EXPECT_TRUE(std::regex_match(RunTimestamp(), std::regex(R"(\d{4}(-\d\d){5}-\d{6})"))) << RunTimestamp();
  EXPECT_FALSE(HostName().value().empty());
}

TEST(FileObjects, DestinationPathsAndRules) {
  models::CollectorConfig config;
  auto rule = [](const std::string& pattern, std::optional<std::vector<std::string>> labels) {
    models::AnyonymizationRule r;
    r.Pattern = pattern;
    r.Regex = models::CompiledRegex::Compile(pattern).value();
    r.Labels = std::move(labels);
    return r;
  };
  // "all" has no label list and applies to every label, "apponly" only to label app, and "none"
  // has an empty list and applies to no label.
  config.Rules = {rule("all", std::nullopt), rule("apponly", std::vector<std::string>{"app"}),
                  rule("none", std::vector<std::string>{})};
  struct Case {
    std::string source;
    bool useFullPath, skipLabel, skipAnon;
    std::string prefix, label;
    std::string dest, labelDir;
    std::vector<std::string> rules;
  } cases[] = {
      {"/var/log/x.log", true, false, false, "", "app", "/ws/app/var/log/x.log", "/ws/app", {"all", "apponly"}},
      {"/var/log/x.log", false, false, false, "", "web", "/ws/web/x.log", "/ws/web", {"all"}},
      {"/var/log/x.log", true, true, false, "", "app", "/ws/var/log/x.log", "", {"all", "apponly"}},
      {"/var/log/x.log", false, false, true, "pre/fix", "app", "/ws/pre/fix/app/x.log", "/ws/pre/fix/app", {}},
      {"rel/dir/x.log", true, false, false, "", "app", "/ws/app/rel/dir/x.log", "/ws/app", {"all", "apponly"}},
      {"x.log", true, true, true, "", "", "/ws/x.log", "", {}},
      // Nothing climbs out of the workspace folder, whatever the source, prefix or label say.
      {"../../etc/x.log", true, false, true, "", "app", "/ws/app/etc/x.log", "/ws/app", {}},
      {"../../../x.log", true, true, true, "../..", "", "/ws/x.log", "", {}},
      {"/var/log/x.log", false, false, true, "", "..", "/ws/x.log", "", {}},
      {"/var/log/x.log", false, false, true, "p", "", "/ws/p/x.log", "", {}},
  };
  // The destination is the workspace, then the prefix, then the label unless skipped, then the
  // full source path or only its base name; skipping anonymization leaves no rules.
  for (const auto& c : cases) {
    models::CollectedFile entry;
    entry.Label = c.label;
    entry.UseFullPath = c.useFullPath;
    entry.SkipLabelFromPath = c.skipLabel;
    entry.SkipAnonymization = c.skipAnon;
    entry.FolderPrefix = c.prefix;
    const auto file = creaateFileObject(c.source, entry, config, "/ws");
    EXPECT_EQ(file.FileName, c.source);
    EXPECT_EQ(file.DestFileName, c.dest) << c.source;
    EXPECT_EQ(file.WorkDirectory, models::DirName(c.dest));
    EXPECT_EQ(file.LabelDirectory, c.labelDir);
    std::vector<std::string> patterns;
    for (const auto& r : file.Rules) patterns.push_back(r.Pattern);
    EXPECT_EQ(patterns, c.rules) << c.source;
    // A temp name, the destination plus ".preprocessed", exists only when at least one rule
    // applies.
    EXPECT_EQ(file.TempFileName, c.rules.empty() ? "" : c.dest + ".preprocessed");
  }
}

class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    // One rule is enough to make the memory check apply; with no rules it is skipped (see
    // NoRulesNeedNoMemory).
    config_.Rules.push_back(models::AnyonymizationRule{});
    // Each worker needs the buffer times the ratio: 1000 * 1.5 = 1500 bytes.
    config_.BytesBufferSizeForAnonymiziation = 1000;
    config_.RequiredFreeMemoryRatio = 1.5;
  }
  void memFree(int64_t kilobytes) {
    // Only MemFree is varied; MemAvailable stays huge, so passing or failing shows that MemFree is
    // the figure compared.
    dir_.write("meminfo", "MemTotal:       99999999 kB\nMemFree:        " + std::to_string(kilobytes) +
                              " kB\nMemAvailable:   99999999 kB\n");
  }
  models::MaybeError validate(int64_t total = 0, std::string shell = kShellPath) {
    // The temp folder stands in for the output folder whose free disk space is checked, and
    // `total` is the collection size.
    return ValidateSystemResources(config_, total, dir_.path().string(), "linux", (dir_ / "meminfo").string(), shell);
  }
  testkit::TempDir dir_{"gleanix-res"};
  models::CollectorConfig config_;
};

TEST_F(Resources, MemoryCheckLowersWorkersOrFails) {
  struct Case {
    int64_t freeKb, workers;
    bool fails;
    int64_t workersAfter;
  } cases[] = {
      {100, 4, false, 4},   // 102400 free > 4 * 1000 * 1.5
      {5, 4, false, 3},     // 5120 free: 5120 / 1500 = 3 workers
      {1, 4, true, 4},      // 1024 free: not even one worker
  };
  // 5 kB is 5120 bytes, and 5120 / 1500 = 3.41, which lowers workers to 3; 1 kB is 1024 bytes,
  // below one worker's 1500, so the check fails and the worker count is left as it was.
  for (const auto& c : cases) {
    memFree(c.freeKb);
    config_.LogProcessorWorkers = c.workers;
    auto err = validate();
    EXPECT_EQ(err.has_value(), c.fails) << c.freeKb;
    EXPECT_EQ(config_.LogProcessorWorkers, c.workersAfter) << c.freeKb;
    if (err) {
      EXPECT_EQ(err->message, "Not enough free memory for file collection - free: 1024, minimum required: 1500");
    }
  }
}

TEST_F(Resources, NoRulesNeedNoMemory) {
  config_.Rules.clear();
  memFree(0);
  config_.LogProcessorWorkers = 8;
  EXPECT_FALSE(validate().has_value());
  EXPECT_EQ(config_.LogProcessorWorkers, 8);
}

TEST_F(Resources, UnreadableMemoryFigureIsTheError) {
  // Without a MemFree line there is no figure to read, and the error names the missing field.
  dir_.write("meminfo", "MemTotal: 5 kB\n");
  auto err = validate();
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->message.find("MemFree"), std::string::npos);
}

TEST_F(Resources, DiskCheckComparesFreeSpaceWithRatioTimesSize) {
  memFree(1 << 20);
  // Required space is the ratio times the size: 1e12 * 1000 = 1e15 bytes, more than any disk
  // offers.
  config_.RequiredDiskSpaceRatio = 1e12;
  auto err = validate(1000);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(std::regex_match(err->message,
                               std::regex(R"(Not enough free disk space for file collection - free: \d+, required: 1000000000000000)")))
      << err->message;
  config_.RequiredDiskSpaceRatio = 1.0;
  EXPECT_FALSE(validate(1000).has_value());
  // A folder that cannot be queried has no free space; nothing needed still passes (equal is enough).
  EXPECT_FALSE(ValidateSystemResources(config_, 0, (dir_ / "missing").string(), "linux", (dir_ / "meminfo").string())
                   .has_value());
  EXPECT_TRUE(ValidateSystemResources(config_, 1, (dir_ / "missing").string(), "linux", (dir_ / "meminfo").string())
                  .has_value());
}

TEST_F(Resources, PageCacheDropRunsTheFixedCommandAndReportsFailure) {
  const fs::path args = dir_ / "args";
  for (const auto& [exitCode, fails] : std::vector<std::pair<int, bool>>{{0, false}, {3, true}}) {
    // The fake shell writes each of its arguments on a line to `args` and exits with the chosen
    // code, so the test sees the exact command passed.
    const fs::path shell = dir_.write("shell" + std::to_string(exitCode),
                                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args.string() + "\nexit " +
                                          std::to_string(exitCode) + "\n");
    fs::permissions(shell, fs::perms::owner_all);
    auto err = dropPageCacheWith(shell.string());
    EXPECT_EQ(err.has_value(), fails);
    if (err) {
      // A nonzero exit is reported as its status, here 3.
      EXPECT_EQ(err->message, "exit status 3");
    }
    std::ifstream in(args);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "-c\necho 1 > /proc/sys/vm/drop_caches\n");
  }
  // A shell that does not exist also yields an error.
  auto missing = dropPageCacheWith((dir_ / "no-shell").string());
  ASSERT_TRUE(missing.has_value());

  // On start, a failing drop is only logged.
  memFree(1 << 20);
  config_.FreePageCacheOnStart = true;
  // With the drop requested at start and no shell to run it, validation still passes.
  EXPECT_FALSE(validate(0, (dir_ / "no-shell").string()).has_value());
}

}  // namespace
}  // namespace gleanix::processor
