/*
 * Tests clean_directory and expand_wildcard against a fresh fixture for each case. The fixture is
 * a target folder holding files, nested folders, a hidden file, a folder named like a log, and a
 * symbolic link to a sibling folder outside it. tree snapshots what is left as a set of relative
 * paths, so each case compares whole sets. The cases cover which files a pattern deletes, that
 * folders stay, how a trailing slash decides between emptying and removing, the log lines written,
 * and that no pattern or link reaches outside the target.
 */
#include "utils/cleaner.hpp"

#include <gtest/gtest.h>

#include <set>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/logging.hpp"

namespace vela::utils {
namespace {

namespace fs = std::filesystem;

// Every path below `root`, relative, folders with a trailing "/".
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  // The iterator does not follow directory links by default, so "link" is listed once and its
  // contents are not.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    // is_directory follows the link, so the is_symlink test is what keeps "link" without a
    // trailing slash.
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

// A folder to clean, and beside it a folder that a symbolic link inside points to.
struct Fixture {
  testkit::TempDir dir;
  fs::path target = dir / "target";
  fs::path outside = dir / "outside";
  Fixture() {
    for (const char* f : {"a.log", "b.txt", "sub/c.log", "sub/deep/d.log", "sub/deep/e.txt", ".hidden.log",
                          "dir.log/f.txt"})
      dir.write("target/" + std::string(f), "x");
    dir.write("outside/keep.log", "keep");
    // This link is what every case checks is never deleted through.
    fs::create_directory_symlink(outside, target / "link");
  }
};

TEST(Cleaner, PatternDeletesMatchingFilesAndKeepsFolders) {
  struct Case {
    std::string pattern;
    std::set<std::string> left;
  };
  // These folders are expected to remain after every pattern, including the link itself.
  const std::set<std::string> folders = {"sub/", "sub/deep/", "dir.log/", "link"};
  auto with_folders = [&](std::set<std::string> files) {
    files.insert(folders.begin(), folders.end());
    return files;
  };
  // The expected sets show that .hidden.log survives both "*" patterns and dir.log is kept as a
  // folder. "*.log" matches only the top level, and a leading "/" anchors the pattern at the
  // target.
  const std::vector<Case> cases = {
      {"**/*.log", with_folders({"b.txt", "sub/deep/e.txt", ".hidden.log", "dir.log/f.txt"})},
      {"*.log", with_folders({"b.txt", "sub/c.log", "sub/deep/d.log", "sub/deep/e.txt", ".hidden.log", "dir.log/f.txt"})},
      {"sub/*/*.txt", with_folders({"a.log", "b.txt", "sub/c.log", "sub/deep/d.log", ".hidden.log", "dir.log/f.txt"})},
      {"/a.log", with_folders({"b.txt", "sub/c.log", "sub/deep/d.log", "sub/deep/e.txt", ".hidden.log", "dir.log/f.txt"})},
      {"nothing*", with_folders({"a.log", "b.txt", "sub/c.log", "sub/deep/d.log", "sub/deep/e.txt", ".hidden.log",
                                 "dir.log/f.txt"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // A new fixture for each case, because every clean changes the tree.
    Fixture f;
    clean_directory(f.target.string(), c.pattern);
    EXPECT_EQ(tree(f.target), c.left);
    EXPECT_TRUE(fs::exists(f.outside / "keep.log"));
  }
}

TEST(Cleaner, TrailingSlashEmptiesTheFolderAndKeepsIt) {
  Fixture f;
  testkit::TempDir logs;
  // Logs go to a temporary folder so the deletion lines can be read back.
  setup_logger({.directory = logs.path(), .console = false});
  clean_directory(f.target.string() + "/", std::nullopt);
  EXPECT_TRUE(fs::is_directory(f.target));
  EXPECT_TRUE(fs::is_empty(f.target));
  EXPECT_TRUE(fs::exists(f.outside / "keep.log"));  // the link went, not what it points to
  std::string log = testkit::read_file(logs / "vela-telemetry.log");
  EXPECT_NE(log.find("Unlink file: " + f.target.string() + "/a.log\n"), std::string::npos);
  EXPECT_NE(log.find("Delete folder: " + f.target.string() + "/sub\n"), std::string::npos);
}

TEST(Cleaner, WithoutTrailingSlashRemovesTheFolder) {
  Fixture f;
  clean_directory(f.target.string(), std::nullopt);
  EXPECT_FALSE(fs::exists(f.target));
  EXPECT_TRUE(fs::exists(f.outside / "keep.log"));
}

TEST(Cleaner, WildcardExpansion) {
  Fixture f;
  std::string t = f.target.string();
  auto found = expand_wildcard(t, "**/*.log");
  std::vector<fs::path> expected = {t + "/a.log", t + "/dir.log", t + "/sub/c.log", t + "/sub/deep/d.log"};
  EXPECT_EQ(found, expected);
  EXPECT_EQ(expand_wildcard(t, ".h*"), std::vector<fs::path>{t + "/.hidden.log"});
  EXPECT_EQ(expand_wildcard(t, "sub/[cd].log"), std::vector<fs::path>{t + "/sub/c.log"});
  EXPECT_TRUE(expand_wildcard(t, "missing/*.log").empty());
  EXPECT_EQ(expand_wildcard(t, "link"), std::vector<fs::path>{t + "/link"}) << "a link may be the last part";
  EXPECT_TRUE(expand_wildcard(t, "link/*").empty()) << "but is never passed through";
}

TEST(Cleaner, PatternNeverDeletesOutsideTheDirectory) {
  struct Case {
    std::string pattern;
    bool refused;  // the whole pattern is an error
  } cases[] = {
      {"../outside/keep.log", true},
      {"sub/../../outside/*.log", true},
      {"link/*.log", false},
      {"link/keep.log", false},
      {"*/keep.log", false},
      {"*/*", false},
      {"link/**/keep.log", false},
      {"**/keep.log", false},
      {"[l]ink/keep.log", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Fixture f;
    // A nested file outside the target would expose any recursion through the link.
    f.dir.write("outside/nested/keep.log", "keep");
    // Only patterns that climb with ".." throw. The rest run and must leave the outside folder
    // alone.
    if (c.refused) {
      EXPECT_THROW(clean_directory(f.target.string(), c.pattern), std::runtime_error);
    } else {
      clean_directory(f.target.string(), c.pattern);
    }
    EXPECT_EQ(tree(f.outside), (std::set<std::string>{"keep.log", "nested/", "nested/keep.log"}));
  }
}

TEST(Cleaner, DirectoryGivenThroughALinkIsCleanedInside) {
  Fixture f;
  // A target given through a link is followed, and its contents are cleaned.
  fs::create_directory_symlink(f.target, f.dir / "alias");
  clean_directory((f.dir / "alias").string(), "*.log");
  EXPECT_FALSE(fs::exists(f.target / "a.log"));
  EXPECT_TRUE(fs::exists(f.target / "b.txt"));
  EXPECT_TRUE(fs::exists(f.outside / "keep.log"));
}

}  // namespace
}  // namespace vela::utils
