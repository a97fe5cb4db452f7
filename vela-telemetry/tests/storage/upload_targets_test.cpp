// The rules every storage provider shares: destination names, wildcard expansion, the upload
// loop's failure on folders, and where downloaded keys may land.
#include "storage/upload_targets.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;
using vela::storage::contained_destination;
using vela::storage::destination_name;
using vela::storage::expand_wildcard;
using vela::storage::for_each_upload;
using vela::storage::StorageError;
using vela::storage::UploadSources;

namespace {

// One destination_name case: the location as configured, the local file, whether the file came
// from a wildcard, and the expected remote name.
struct NameCase {
  std::string location;
  std::string file;
  bool wildcard;
  std::string expected;
};

// When the location ends in / or the source is a wildcard, the file's own name goes under the
// location. Otherwise the location is the full destination name. With an empty location, a
// wildcard still gives /name, while a single file gives an empty name.
TEST(DestinationName, FollowsTheLocationRules) {
  const std::vector<NameCase> cases = {
      {"logs/", "/tmp/a.tar.gz", false, "logs/a.tar.gz"},
      {"logs/a.bin", "/tmp/a.tar.gz", false, "logs/a.bin"},
      {"logs", "/tmp/x/b.gz", true, "logs/b.gz"},
      {"logs/", "/tmp/x/b.gz", true, "logs/b.gz"},
      {"/abs/", "/tmp/c", false, "/abs/c"},   // a leading "/" is kept
      {"", "/tmp/c", true, "/c"},
      {"", "/tmp/c", false, ""},
      {"a b/", "rel/d e.log", false, "a b/d e.log"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(destination_name(c.location, c.file, c.wildcard), c.expected)
        << c.location << " + " << c.file << (c.wildcard ? " (wildcard)" : "");
}

// Only file names are compared, and they are sorted first because the order of expand_wildcard's
// matches is not checked.
std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const auto& p : paths) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ExpandWildcard, MatchesOneLevelAndSkipsHiddenNames) {
  testkit::TempDir dir("wildcard");
  for (const char* name : {"a.gz", "b.gz", ".hidden.gz", "c.txt", "sub/d.gz", "x1.log", "x2.log", "back\\slash.gz"})
    dir.write(name, "data");
  fs::create_directories(dir / "folder.gz");
  const std::string root = dir.path().string() + "/";

  struct Case {
    std::string pattern;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {root + "*.gz", {"a.gz", "b.gz", "back\\slash.gz", "folder.gz"}},
      {root + "x[0-1].log", {"x1.log"}},
      {root + "x?.log", {"x1.log", "x2.log"}},
      {root + "*/*.gz", {"d.gz"}},          // wildcard in a folder component, no recursion
      {root + ".*.gz", {".hidden.gz"}},     // only an explicit dot matches hidden names
      {root + "c.txt", {"c.txt"}},          // no wildcard: the file itself
      {root + "missing.txt", {}},
      {root + "*.none", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(expand_wildcard(c.pattern)), c.expected) << c.pattern;
}

// for_each_upload calls the sender once for each matched file, passing its destination name. It
// throws StorageError when a match is a folder or a single file is absent.
TEST(ForEachUpload, SendsEveryMatchAndStopsAtAFolder) {
  testkit::TempDir dir("upload-loop");
  dir.write("one.gz", "1");
  fs::create_directories(dir / "two.gz");
  const vela::utils::Logger log("storage.test");

  std::vector<std::string> sent;
  auto record = [&](const fs::path& file, const std::string& destination) {
    sent.push_back(file.filename().string() + " -> " + destination);
  };
  UploadSources sources{std::nullopt, dir.path().string() + "/*.gz"};
  // The folder match fails the upload; whatever came before it in directory order stays sent.
  EXPECT_THROW(for_each_upload(sources, "logs", log, record), StorageError);
  // Directory order decides whether one.gz is sent before the folder stops the loop, so either
  // zero or one line is accepted.
  EXPECT_LE(sent.size(), 1u);
  for (const auto& line : sent) EXPECT_EQ(line, "one.gz -> logs/one.gz");

  sent.clear();
  // A single file with location logs/ is placed under the folder, giving logs/one.gz.
  for_each_upload(UploadSources{dir / "one.gz", std::nullopt}, "logs/", log, record);
  EXPECT_EQ(sent, std::vector<std::string>{"one.gz -> logs/one.gz"});

  sent.clear();
  // A wildcard with no matches sends nothing and does not throw, unlike the absent single file
  // below.
  for_each_upload(UploadSources{std::nullopt, dir.path().string() + "/*.none"}, "logs", log, record);
  EXPECT_TRUE(sent.empty());

  EXPECT_THROW(for_each_upload(UploadSources{dir / "absent", std::nullopt}, "x", log, record), StorageError);

  sent.clear();
  // The optional last argument rewrites each destination name before sending. logs has no slash
  // and the source is one file, so the name is logs, and the callback turns it into /logs.
  for_each_upload(UploadSources{dir / "one.gz", std::nullopt}, "logs", log, record,
                  [](std::string name) { return "/" + name; });
  EXPECT_EQ(sent, std::vector<std::string>{"one.gz -> /logs"});
}

// "a/b/" and "a/b" alike, "." for the folder itself.
std::string tidy(const fs::path& relative) {
  std::string text = relative.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

TEST(ContainedDestination, KeepsEveryKeyInsideTheFolder) {
  testkit::TempDir dir("contain");
  // root is made canonical because the results are compared relative to it. A temp folder reached
  // through a link would otherwise not match the resolved paths.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "inside");
  testkit::TempDir elsewhere("contain-out");
  // escape is a link inside the folder that points to another temporary folder.
  fs::create_directory_symlink(elsewhere.path(), root / "escape");

  struct Case {
    std::string key;
    std::optional<std::string> expected;  // relative to root, nullopt: skipped
  };
  // First, empty and . segments collapse and .. is resolved. A key is accepted only if the result
  // stays under root. A key ending in / names a folder and may resolve to root itself; a file key
  // may not. Absolute and empty keys are refused.
  const std::vector<Case> cases = {
      {"a/b.txt", "a/b.txt"},
      {"a//b.txt", "a/b.txt"},                     // empty segments collapse
      {"./a/./b.txt", "a/b.txt"},
      {"inside/../c.txt", "c.txt"},
      {"x/../../outside.txt", std::nullopt},       // climbs above the folder
      {"../sibling.txt", std::nullopt},
      {"/etc/passwd", std::nullopt},                // absolute
      {"escape/secret.txt", std::nullopt},          // through a symbolic link that leaves it
      {"a/..", std::nullopt},                       // a file key cannot be the folder itself
      {"a/../", "."},                               // a folder marker may be
      {"folder/", "folder"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = contained_destination(root, c.key);
    if (!c.expected) {
      EXPECT_FALSE(got.has_value()) << c.key << " gave " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << c.key;
      EXPECT_EQ(tidy(got->lexically_relative(root)), *c.expected) << c.key;
    }
  }
}

TEST(ContainedDestination, ResolvesARelativeFolder) {
  testkit::TempDir dir("contain-rel");
  const fs::path before = fs::current_path();
  // The current directory is restored before any assertion: a failing ASSERT returns early, and
  // later tests would then run inside a removed folder.
  fs::current_path(dir.path());
  auto inside = contained_destination(".", "k/v.txt");
  auto outside = contained_destination(".", "../v.txt");
  fs::current_path(before);
  ASSERT_TRUE(inside.has_value());
  // The relative root "." comes back resolved to the canonical absolute folder.
  EXPECT_EQ(*inside, fs::canonical(dir.path()) / "k/v.txt");
  EXPECT_FALSE(outside.has_value());
}

}  // namespace
