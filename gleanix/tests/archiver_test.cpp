// Archives read back with the system's tar and gzip: entry names for the three kinds, the exact
// gzip header, ustar headers with PAX records only where needed, and failures that leave no
// half-written archive behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "processor/archiver.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace gleanix::processor;

namespace {

std::vector<std::string> listArchive(const fs::path& archive) {
  auto r = testkit::run({"/bin/tar", "-tzf", archive.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto names = testkit::lines(r.out);
  std::sort(names.begin(), names.end());
  return names;
}

std::string entryContent(const fs::path& archive, const std::string& entry) {
  auto r = testkit::run({"/bin/tar", "-xzOf", archive.string(), entry});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

std::string rawTar(const fs::path& archive) {
  auto r = testkit::run({"/bin/gzip", "-dc", archive.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Pseudo-random printable text, compressible like logs but not trivially.
std::string logText(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size);
  while (s.size() < size) {
    s += "2024-01-31 08:15:00 INFO request id=" + std::to_string(rng()) + " from 10.0." + std::to_string(rng() % 256) +
         "." + std::to_string(rng() % 256) + "\n";
  }
  s.resize(size);
  return s;
}

TEST(Archiver, GzipHeaderHasNoNameZeroTimeAndUnknownOs) {
  testkit::TempDir dir;
  auto file = dir.write("app.log", "hello\n");
  ASSERT_FALSE(ArchiveSingleFile(file.string(), false));
  std::string bytes = testkit::read_file(file.string() + ".tar.gz");
  ASSERT_GE(bytes.size(), 18u);
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  EXPECT_EQ(bytes.substr(0, 10), header);
  auto t = testkit::run({"/bin/gzip", "-t", file.string() + ".tar.gz"});
  EXPECT_EQ(t.exit_code, 0) << t.err;
}

TEST(Archiver, EntryNamesForEachKind) {
  testkit::TempDir dir;
  // Single file: one entry named after the file; the source goes when asked.
  auto single = dir.write("ws/app.log", "one\n");
  ASSERT_FALSE(ArchiveSingleFile(single.string(), true));
  EXPECT_EQ(listArchive(single.string() + ".tar.gz"), std::vector<std::string>{"app.log"});
  EXPECT_FALSE(fs::exists(single));

  // Label folder: entries start with the folder name; the folder goes.
  dir.write("ws/app/var/log/x.log", "x\n");
  dir.write("ws/app/y.log", "y\n");
  fs::create_directories(dir / "ws/app/empty");
  ASSERT_FALSE(ArchiveLabelFolder((dir / "ws/app").string()));
  EXPECT_EQ(listArchive(dir / "ws/app.tar.gz"), (std::vector<std::string>{"app/var/log/x.log", "app/y.log"}));
  EXPECT_EQ(entryContent(dir / "ws/app.tar.gz", "app/var/log/x.log"), "x\n");
  EXPECT_FALSE(fs::exists(dir / "ws/app"));

  // Workspace: entries relative to the workspace folder; kept unless asked to delete.
  dir.write("ws/gleanix-metadata.json", "{}");
  fs::create_directories(dir / "out");
  ASSERT_FALSE(ArchiveWorkspace((dir / "ws").string(), (dir / "out").string(), false));
  EXPECT_EQ(listArchive(dir / "out/ws.tar.gz"),
            (std::vector<std::string>{"app.log.tar.gz", "app.tar.gz", "gleanix-metadata.json"}));
  EXPECT_TRUE(fs::exists(dir / "ws"));
  ASSERT_FALSE(ArchiveWorkspace((dir / "ws").string(), (dir / "out").string(), true));
  EXPECT_FALSE(fs::exists(dir / "ws"));
}

TEST(Archiver, WorkspaceOfEmptyFoldersIsAValidEmptyArchive) {
  testkit::TempDir dir;
  fs::create_directories(dir / "ws/a/b");
  fs::create_directories(dir / "out");
  ASSERT_FALSE(ArchiveWorkspace((dir / "ws").string(), (dir / "out").string(), true));
  EXPECT_TRUE(listArchive(dir / "out/ws.tar.gz").empty());
  // Nothing but the end marker: two zero blocks, no padding after it.
  EXPECT_EQ(rawTar(dir / "out/ws.tar.gz"), std::string(1024, '\0'));
}

TEST(Archiver, UstarHeaderFromFileStatusAndPaxOnlyWhenNeeded) {
  testkit::TempDir dir;
  auto file = dir.write("ws/data.log", "0123456789");
  ::chmod(file.c_str(), 04751);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 700000000}};  // rounds up to ...001
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  std::string longName = std::string(120, 'n') + ".log";  // no "/" to split at
  dir.write("ws/" + longName, "long\n");
  // Long, but splittable into a prefix and a name: plain ustar.
  std::string splittable = "m" + std::string(90, 'p') + "/" + std::string(90, 'q') + ".log";
  dir.write("ws/" + splittable, "split\n");
  fs::create_directories(dir / "out");
  ASSERT_FALSE(ArchiveWorkspace((dir / "ws").string(), (dir / "out").string(), false));

  std::string tar = rawTar(dir / "out/ws.tar.gz");
  // Entries are written in name order: data.log first, as a plain ustar header.
  ASSERT_GE(tar.size(), 512u);
  EXPECT_EQ(tar.substr(0, 9), "data.log\0"s.substr(0, 9));
  EXPECT_EQ(tar[156], '0');                              // regular file
  EXPECT_EQ(tar.substr(257, 8), std::string("ustar\0" "00", 8));
  auto octal = [&](size_t offset, size_t length) { return std::stoll(tar.substr(offset, length), nullptr, 8); };
  EXPECT_EQ(octal(100, 8), 04751);       // mode with set-user-id
  EXPECT_EQ(octal(136, 12), 1700000001); // modification time, rounded to the nearest second
  EXPECT_EQ(octal(124, 12), 10);         // size
  EXPECT_EQ(std::string(tar.c_str() + 265), "root");     // user name looked up
  // Then, in name order, the long but splittable path: plain ustar, its folder in the prefix field.
  const size_t second = 1024;
  EXPECT_EQ(tar[second + 156], '0');
  EXPECT_EQ(std::string(tar.c_str() + second), std::string(90, 'q') + ".log");
  EXPECT_EQ(std::string(tar.c_str() + second + 345), "m" + std::string(90, 'p'));
  EXPECT_EQ(tar.find("path=" + splittable), std::string::npos);
  EXPECT_EQ(entryContent(dir / "out/ws.tar.gz", splittable), "split\n");
  // Last the long name without a usable "/": a PAX extended header ('x') carrying the path.
  const size_t third = second + 512 + 512;
  ASSERT_GT(tar.size(), third + 512);
  EXPECT_EQ(tar[third + 156], 'x');
  EXPECT_NE(tar.find("path=" + longName + "\n"), std::string::npos);
  EXPECT_EQ(tar.find("atime="), std::string::npos);  // access and change times are not stored
  EXPECT_EQ(tar.find("ctime="), std::string::npos);
  EXPECT_EQ(entryContent(dir / "out/ws.tar.gz", longName), "long\n");
  auto verbose = testkit::run({"/bin/tar", "--full-time", "-tvzf", (dir / "out/ws.tar.gz").string(), "data.log"});
  EXPECT_NE(verbose.out.find("-rwsr-x--x root/root"), std::string::npos) << verbose.out;
}

TEST(Archiver, LargeContentSurvivesParallelCompression) {
  testkit::TempDir dir;
  // Several deflate blocks, an incompressible file and an empty one.
  std::string text = logText(5 * 1024 * 1024 + 123, 1);
  std::string noise(3 * 1024 * 1024 + 7, '\0');
  std::mt19937 rng(2);
  for (auto& c : noise) c = static_cast<char>(rng());
  dir.write("ws/text.log", text);
  dir.write("ws/noise.bin", noise);
  dir.write("ws/empty.log", "");
  fs::create_directories(dir / "out");
  ASSERT_FALSE(ArchiveWorkspace((dir / "ws").string(), (dir / "out").string(), false));
  auto archive = dir / "out/ws.tar.gz";
  EXPECT_EQ(testkit::run({"/bin/gzip", "-t", archive.string()}).exit_code, 0);
  EXPECT_TRUE(entryContent(archive, "text.log") == text);  // not EXPECT_EQ: megabytes of diff
  EXPECT_TRUE(entryContent(archive, "noise.bin") == noise);
  EXPECT_EQ(entryContent(archive, "empty.log"), "");
  // gzip's own length check passes (ISIZE and CRC of the one member).
  auto l = testkit::run({"/bin/gzip", "-lv", archive.string()});
  EXPECT_EQ(l.exit_code, 0) << l.err;
}

TEST(Archiver, BlocksOfEveryKindJoinIntoOneMember) {
  // Each kind ends its compressed blocks at other bit positions; the joined member must decode
  // to the input with gzip's own checks and with Python's gzip reader.
  struct Case {
    const char* name;
    std::function<char(size_t)> byte;
    size_t size;
  };
  std::mt19937 rng(7);
  std::string noise(1 << 16, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  const std::vector<Case> cases = {
      {"zeros", [](size_t) { return '\0'; }, 4 * 1024 * 1024 + 1},
      {"short cycle", [](size_t i) { return static_cast<char>("abcab\n"[i % 6]); }, 3 * 1024 * 1024 + 333},
      {"noise with runs", [&](size_t i) { return (i / 4096) % 3 ? noise[i % noise.size()] : 'x'; }, 3 * 1024 * 1024 + 5},
      {"exactly two blocks", [&](size_t i) { return noise[(i * 7) % noise.size()]; }, 2 * 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    std::string content(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) content[i] = c.byte(i);
    dir.write("ws/data.bin", content);
    fs::create_directories(dir / "out");
    ASSERT_FALSE(ArchiveWorkspace((dir / "ws").string(), (dir / "out").string(), false));
    auto archive = dir / "out/ws.tar.gz";
    EXPECT_EQ(testkit::run({"/bin/gzip", "-t", archive.string()}).exit_code, 0);
    EXPECT_TRUE(entryContent(archive, "data.bin") == content);
    auto py = testkit::run({"/usr/bin/python3", "-c",
                            "import gzip, sys\nd = gzip.open(sys.argv[1]).read()\nprint(len(d))", archive.string()});
    EXPECT_EQ(py.exit_code, 0) << py.err;
    // One header, the data padded to whole records, the end marker.
    EXPECT_EQ(py.out, std::to_string(512 + (c.size + 511) / 512 * 512 + 1024) + "\n");
  }
}

TEST(Archiver, WorkspacePackedWhileItsFilesAreWrittenHoldsWhatTheFolderHoldsAtTheEnd) {
  // A writer thread finishes files one after another and hands each over while the archive is
  // being written; the metadata file appears only after the last file, as in a real run.
  testkit::TempDir dir;
  fs::create_directories(dir / "ws/app/var/log");
  fs::create_directories(dir / "out");
  dir.write("outside.log", "not part of the workspace\n");
  dir.write("ws/bundle-info.json", "null");
  std::vector<std::pair<std::string, std::string>> files;  // entry name, content
  for (int i = 0; i < 4; ++i)
    files.emplace_back("app/var/log/f" + std::to_string(i) + ".log", logText(1536 * 1024 + 17 * static_cast<size_t>(i), 10 + i));
  files.emplace_back("app/var/log/empty.log", "");
  CompletedFiles feed;
  std::thread writer([&] {
    for (const auto& [name, content] : files) {
      auto path = dir.write("ws/" + name, content);
      feed.Push(path.string());
    }
    feed.Push((dir / "ws/app/var/log/f0.log").string());  // twice: packed once
    feed.Push((dir / "outside.log").string());            // not inside the workspace: left out
    dir.write("ws/gleanix-metadata.json", "{}");
    feed.Close();
  });
  auto err = ArchiveWorkspace((dir / "ws").string(), (dir / "out").string(), true, true, &feed);
  writer.join();
  ASSERT_FALSE(err) << err->message;
  auto archive = dir / "out/ws.tar.gz";
  EXPECT_EQ(testkit::run({"/bin/gzip", "-t", archive.string()}).exit_code, 0);
  std::vector<std::string> expected = {"bundle-info.json", "gleanix-metadata.json", kManifestName};
  for (const auto& [name, content] : files) expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  // Python's reader sees each entry once, with the content it was written with.
  auto py = testkit::run({"/usr/bin/python3", "-c",
                          "import tarfile, sys, hashlib\n"
                          "t = tarfile.open(sys.argv[1])\n"
                          "for m in sorted(t.getmembers(), key=lambda m: m.name):\n"
                          "    print(m.name, hashlib.sha256(t.extractfile(m).read()).hexdigest())",
                          archive.string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  auto lines = testkit::lines(py.out);
  ASSERT_EQ(lines.size(), expected.size()) << py.out;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), expected[i]);
  for (const auto& [name, content] : files) EXPECT_TRUE(entryContent(archive, name) == content) << name;
  // The manifest checks out against the unpacked entries.
  fs::create_directories(dir / "x");
  ASSERT_EQ(testkit::run({"/bin/tar", "-xzf", archive.string(), "-C", (dir / "x").string()}).exit_code, 0);
  auto check = testkit::run({"/bin/sh", "-c", "cd \"$1\" && sha256sum -c --quiet manifest.sha256", "sh", (dir / "x").string()});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_FALSE(fs::exists(dir / "ws"));  // deleted once packed
}

TEST(Archiver, WorkspaceWhoseProcessingEndedEarlyGetsNoArchive) {
  testkit::TempDir dir;
  auto done = dir.write("ws/app/a.log", logText(2 * 1024 * 1024, 3));
  fs::create_directories(dir / "out");
  CompletedFiles feed;
  feed.Push(done.string());
  feed.Abandon();
  feed.Close();  // too late: stays abandoned
  auto err = ArchiveWorkspace((dir / "ws").string(), (dir / "out").string(), true, false, &feed);
  ASSERT_TRUE(err);
  EXPECT_NE(err->message.find("ended early"), std::string::npos) << err->message;
  EXPECT_TRUE(fs::is_empty(dir / "out"));  // neither the archive nor its hidden partial file
  EXPECT_TRUE(fs::exists(done));           // the folder stays
}

TEST(Archiver, UnreadableEntryKeepsTheFolderAndTheIncompleteArchive) {
  testkit::TempDir dir;
  dir.write("ws/app/good.log", "good\n");
  fs::create_symlink(dir / "missing-target", dir / "ws/app/dangling.log");
  auto err = ArchiveLabelFolder((dir / "ws/app").string());
  ASSERT_TRUE(err);
  EXPECT_NE(err->message.find("dangling.log"), std::string::npos) << err->message;
  EXPECT_TRUE(fs::exists(dir / "ws/app/good.log"));
  // Inside the workspace the failed archive stays; the label's "ERROR" result speaks for it.
  EXPECT_TRUE(fs::exists(dir / "ws/app.tar.gz"));
}

TEST(Archiver, FailuresAreReportedWithTheirCause) {
  testkit::TempDir dir;
  dir.write("ws/a.log", "a\n");
  dir.write("not-a-folder", "");
  struct Case {
    const char* name;
    std::function<gleanix::models::MaybeError()> run;
    std::string errorPart;
  };
  const std::vector<Case> cases = {
      {"missing folder", [&] { return ArchiveLabelFolder((dir / "nope").string()); }, "no such file or directory"},
      {"output folder is a file",
       [&] { return ArchiveWorkspace((dir / "ws").string(), (dir / "not-a-folder").string(), true); }, "not a directory"},
      {"full disk", [&] {
         int fd = ::open("/dev/full", O_WRONLY);
         auto e = createArchiveFromMultipleFiles({{"ws/a.log", (dir / "ws/a.log").string()}}, fd, true);
         ::close(fd);
         return e;
       }, "no space left on device"},
  };
  for (const auto& c : cases) {
    auto err = c.run();
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err->message.find(c.errorPart), std::string::npos) << c.name << ": " << err->message;
  }
  // The workspace stays when its archive could not be made.
  EXPECT_TRUE(fs::exists(dir / "ws/a.log"));
}

}  // namespace
