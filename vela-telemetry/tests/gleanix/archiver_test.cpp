/*
 * Checks Archiver, which packs a source folder into zip, tar, gzip-compressed tar or
 * bzip2-compressed tar, with its own code or, for the tar kinds, with external tools. Results are
 * read back only with the system's unzip, tar, gzip and bzip2, so what those tools accept is the
 * measure. The archive is named after the given base path plus the format's extension, and no
 * staging folder or working-folder file may remain. An unknown format throws when packing,
 * although get_extension answers zip.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "gleanix/archiver.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

using vela::gleanix::Archiver;
namespace fs = std::filesystem;

namespace {

// Lists the members of an archive with the system's own tools, sorted.
std::vector<std::string> list_members(const fs::path& archive, const std::string& format) {
  // unzip -Z1 and tar -tf both print one member name per line; sorting makes the tools' own order
  // irrelevant.
  testkit::RunResult r = format == "zip" ? testkit::run({"/usr/bin/unzip", "-Z1", archive.string()})
                                         : testkit::run({"/usr/bin/tar", "-tf", archive.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto names = testkit::lines(r.out);
  std::sort(names.begin(), names.end());
  return names;
}

// Writes a single member's content to standard output and returns it.
std::string extract_one(const fs::path& archive, const std::string& format, const std::string& member) {
  auto r = format == "zip" ? testkit::run({"/usr/bin/unzip", "-p", archive.string(), member})
                           : testkit::run({"/usr/bin/tar", "-xOf", archive.string(), member});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Seven cases: all four formats built in, and the three tar kinds again with the external flag.
TEST(Archiver, EveryFormatReadsBackWithTheSystemTools) {
  struct Case {
    std::string format;
    bool external;
    std::string extension;
    std::string checker;  // the compression a real tool must recognise
  } cases[] = {
      {"zip", false, "zip", "zip"},         {"tar", false, "tar", ""},       {"gztar", false, "tar.gz", "gzip"},
      {"bztar", false, "tar.bz2", "bzip2"}, {"tar", true, "tar", ""},        {"gztar", true, "tar.gz", "gzip"},
      {"bztar", true, "tar.bz2", "bzip2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + (c.external ? " external" : " built-in"));
    testkit::TempDir work;
    testkit::TempDir elsewhere;  // the working folder must stay clean
    work.write("out/tmp/bundle/app/var/log/app.log", "line 1\nline 2\n");
    work.write("out/tmp/bundle/gleanix-metadata.json", "{}");
    work.write("out/tmp/bundle/caf\xC3\xA9.txt", "unicode name\n");
    fs::path saved_cwd = fs::current_path();
    // The working folder moves to an empty temporary folder, so any file written relative to it
    // shows up there.
    fs::current_path(elsewhere.path());
    Archiver archiver(work / "out/tmp/bundle", work / "out/bundle", c.format, false, c.external);
    EXPECT_EQ(archiver.get_extension(), c.extension);
    bool made = archiver.make_archive();
    // Restored before ASSERT_TRUE, whose early return would otherwise leave the process inside a
    // folder about to be deleted.
    fs::current_path(saved_cwd);
    ASSERT_TRUE(made);

    fs::path archive = work / ("out/bundle." + c.extension);
    EXPECT_EQ(archiver.archive_path(), archive);
    // Only the archive and the untouched tmp folder may remain beside the base path.
    EXPECT_EQ(entries(work / "out"), (std::vector<std::string>{"bundle." + c.extension, "tmp"})) << "no staging folder left";
    EXPECT_TRUE(entries(elsewhere.path()).empty()) << "nothing written to the working folder";
    EXPECT_TRUE(fs::exists(work / "out/tmp/bundle")) << "source kept";

    std::vector<std::string> check;
    if (c.checker == "gzip") check = {"/usr/bin/gzip", "-t", archive.string()};
    if (c.checker == "bzip2") check = {"/usr/bin/bzip2", "-t", archive.string()};
    if (c.checker == "zip") check = {"/usr/bin/unzip", "-tq", archive.string()};
    if (!check.empty()) {
      auto r = testkit::run(check);
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    auto members = list_members(archive, c.format);
    // Members sit under a top folder named after the source (bundle), folders end in "/", and the
    // non-ASCII name comes back byte for byte.
    EXPECT_EQ(members, (std::vector<std::string>{"bundle/", "bundle/app/", "bundle/app/var/", "bundle/app/var/log/",
                                                 "bundle/app/var/log/app.log", "bundle/caf\xC3\xA9.txt",
                                                 "bundle/gleanix-metadata.json"}));
    EXPECT_EQ(extract_one(archive, c.format, "bundle/app/var/log/app.log"), "line 1\nline 2\n");
  }
}

TEST(Archiver, LabelArchiveReplacesItsFolder) {
  testkit::TempDir work;
  work.write("ws/hdfs-logs/a.log", "a\n");
  // With source and base the same path and the fourth argument true, the folder is replaced by its
  // archive.
  Archiver(work / "ws/hdfs-logs", work / "ws/hdfs-logs", "gztar", true, false).make_archive();
  EXPECT_EQ(entries(work / "ws"), std::vector<std::string>{"hdfs-logs.tar.gz"});
  EXPECT_EQ(list_members(work / "ws/hdfs-logs.tar.gz", "gztar"),
            (std::vector<std::string>{"hdfs-logs/", "hdfs-logs/a.log"}));
}

TEST(Archiver, MissingSourceIsSkippedAndUnknownFormatFails) {
  testkit::TempDir work;
  // A missing source returns false and creates nothing.
  EXPECT_FALSE(Archiver(work / "absent", work / "absent", "zip").make_archive());
  EXPECT_TRUE(entries(work.path()).empty());
  work.write("src/a.log", "a\n");
  Archiver unknown(work / "src", work / "out", "rar");
  // The extension falls back to zip for "rar", yet packing throws and leaves only the source
  // folder.
  EXPECT_EQ(unknown.get_extension(), "zip");
  EXPECT_THROW(unknown.make_archive(), std::runtime_error);
  EXPECT_EQ(entries(work.path()), std::vector<std::string>{"src"}) << "no partial archive, no staging folder";
}
