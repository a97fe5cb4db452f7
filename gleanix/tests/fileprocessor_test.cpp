// One file through its worker: copy or tail-cut, chunked redaction at the exact chunk
// boundaries, per-file archives, and every failure ending as that file's "ERROR" result.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "models/regex.hpp"
#include "processor/fileprocessor.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace gleanix;
using processor::FileProcessorJob;

namespace {

// Compiles the pattern and keeps its text, compiled form and replacement in one rule for the job.
models::AnyonymizationRule rule(const std::string& pattern, const std::string& replacement) {
  models::AnyonymizationRule r;
  r.Pattern = pattern;
  auto re = models::CompiledRegex::Compile(pattern);
  EXPECT_TRUE(re.ok()) << pattern;
  r.Regex = re.value();
  r.Replacement = replacement;
  return r;
}

// A planned file as gathering would make it: destination below `work`, a ".preprocessed" copy
// when there are rules.
models::FileObject planned(const fs::path& source, const fs::path& work, std::vector<models::AnyonymizationRule> rules) {
  models::FileObject f;
  f.FileName = source.string();
  f.WorkDirectory = work.string();
  f.DestFileName = (work / source.filename()).string();
  f.Rules = std::move(rules);
  // Only jobs with rules get a ".preprocessed" copy. Redaction reads that copy and writes
  // DestFileName.
  if (!f.Rules.empty()) f.TempFileName = f.DestFileName + ".preprocessed";
  f.FileConfigs.Label = "app";
  return f;
}

// Runs the job as index 0 in a workspace named "ws-0", which the result must report back.
processor::FileProcessorJobResult runJob(const models::FileObject& f, const models::CollectorConfig& config) {
  auto ws = std::make_shared<models::Workspace>();
  ws->Name = "ws-0";
  return processor::process(0, FileProcessorJob{f, ws, &config, {}});
}

// A limit of 0 means no limit. A file of exactly the limit is copied whole. Above the limit, the
// last N lines are kept.
TEST(CopyOrTail, CopiesWholeOrKeepsTheLastLines) {
  struct Case {
    const char* name;
    std::string content;
    int64_t limit;
    int64_t lines;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no limit copies everything", "1\n2\n3\n4\n", 0, 1, "1\n2\n3\n4\n"},
      {"exactly at the limit is copied whole", "1\n2\n3\n4\n", 8, 1, "1\n2\n3\n4\n"},
      {"one byte over keeps the last lines", "1\n2\n3\n4\n", 7, 3, "2\n3\n4\n"},
      {"a final line without newline counts", "a\nb\nc\nd\ne", 3, 3, "c\nd\ne"},
      {"more lines asked than there are", "a\nb\n", 1, 10, "a\nb\n"},
  };
  testkit::TempDir dir;
  for (const auto& c : cases) {
    auto src = dir.write("src.log", c.content);
    auto dst = dir / "dst.log";
    auto err = processor::copyOrTail(src.string(), dst.string(), c.limit, c.lines);
    // gtest streams the message only on failure, so err->message is read only when an error came
    // back.
    EXPECT_FALSE(err) << c.name << ": " << err->message;
    EXPECT_EQ(testkit::read_file(dst), c.expected) << c.name;
  }
}

TEST(RedactFile, ChunksFollowTheConfiguredSizeAndMatchesNeverCrossThem) {
  // Chunks of 4096 bytes or more are single reads of that size; smaller chunks are cut from a
  // 4096-byte read buffer, so they also end at every multiple of 4096.
  auto at = [](size_t offset, const std::string& text, size_t total) {
    // Returns total dots with text laid over them at offset.
    std::string s(total, '.');
    s.replace(offset, text.size(), text);
    return s;
  };
  struct Case {
    const char* name;
    int64_t chunk;
    std::string pattern;
    std::string content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"match inside chunks", 5, "abc", "abcxxabcxx", "Rxx" "Rxx"},
      {"match across a small chunk boundary", 5, "abc", "xxxxabcxx", "xxxxabcxx"},
      {"small chunks restart at the read buffer's end", 1000, "abc", at(4094, "abc", 5000), at(4094, "abc", 5000)},
      {"small chunk boundary inside the buffer", 1000, "abc", at(3999, "abc", 5000), at(3999, "abc", 5000)},
      {"small chunks elsewhere still match", 1000, "abc", at(4500, "abc", 5000), at(4500, "R", 4998)},
      {"large chunk boundary", 4096, "abc", at(4095, "abc", 9000), at(4095, "abc", 9000)},
      {"larger chunk holds the match", 8192, "abc", at(4095, "abc", 9000), at(4095, "R", 8998)},
      {"start anchor matches at each chunk start", 2, "^x", "axxaxx", "axRaRR"},
  };
  testkit::TempDir dir;
  for (const auto& c : cases) {
    auto src = dir.write("in/src.log", c.content);
    auto f = planned(src, dir / "work", {rule(c.pattern, "R")});
    fs::create_directories(f.WorkDirectory);
    // The source is copied to TempFileName first, because RedactFile reads from that copy.
    fs::copy_file(src, f.TempFileName, fs::copy_options::overwrite_existing);
    auto err = processor::RedactFile(f, c.chunk);
    EXPECT_FALSE(err) << c.name;
    EXPECT_TRUE(testkit::read_file(f.DestFileName) == c.expected) << c.name;
  }
}

TEST(Process, SuccessfulFileWithRulesAndCompression) {
  testkit::TempDir dir;
  auto src = dir.write("logs/app.log", "mail bob@example.com\nid 123456789012\n");
  models::CollectorConfig config;
  // Both rules run over the same copy, one for the address and one for the long number.
  auto f = planned(src, dir / "ws/app", {rule("\\S+@\\S+", "[EMAIL]"), rule("\\d{9,}", "[ID]")});
  f.FileConfigs.Compress = true;
  fs::create_directories(f.WorkDirectory);

  auto result = runJob(f, config);
  EXPECT_EQ(result.Result, "OK");
  EXPECT_EQ(result.FileName, src.string());
  EXPECT_EQ(result.Label, "app");
  EXPECT_EQ(result.WorkspaceName, "ws-0");
  // Only the archive of the processed copy is left.
  EXPECT_FALSE(fs::exists(f.TempFileName));
  EXPECT_FALSE(fs::exists(f.DestFileName));
  // With Compress, the result is DestFileName plus ".tar.gz", holding one entry named after the
  // source's base name.
  auto content = testkit::run({"/bin/tar", "-xzOf", f.DestFileName + ".tar.gz", "app.log"});
  EXPECT_EQ(content.out, "mail [EMAIL]\nid [ID]\n");
  // The source is never touched.
  EXPECT_EQ(testkit::read_file(src), "mail bob@example.com\nid 123456789012\n");
}

TEST(Process, FailuresBecomeTheFilesErrorResult) {
  testkit::TempDir dir;
  // This empty folder becomes PATH in one case, so no tail program can be found.
  auto tail_dir = dir / "no-tail-here";
  fs::create_directories(tail_dir);
  fs::create_directories(dir / "logs/folder.log");
  dir.write("logs/big.log", "0123456789\n");
  // Forty digits with a "y" at the end make "(\d+)+$" fail only after huge backtracking, so the
  // matcher stops at its limit.
  dir.write("logs/digits.log", std::string(40, '1') + "y");
  struct Case {
    const char* name;
    std::string source;
    int64_t limit;
    std::string path;  // PATH while the job runs; empty keeps it
    std::vector<models::AnyonymizationRule> rules;
    std::string expectedError;
  };
  const std::string missing = (dir / "logs/gone.log").string();
  const std::string folder = (dir / "logs/folder.log").string();
  const std::string big = (dir / "logs/big.log").string();
  const std::string digits = (dir / "logs/digits.log").string();
  const std::vector<Case> cases = {
      {"disappeared", missing, 0, "", {}, "It could be file '" + missing + "' does not exist!"},
      {"folder", folder, 0, "", {}, folder + " is not a regular file"},
      {"folder with rules", folder, 0, "", {rule("x", "y")}, folder + " is not a regular file"},
      {"tail fails on a folder over the limit", folder, 1, "", {}, "exit status 1"},
      {"tail cannot be started", big, 1, tail_dir.string(), {}, "exec: \"tail\": No such file or directory"},
      {"matcher gives up", digits, 0, "", {rule("(\\d+)+$", "x")},
       "regular expression match limit reached"},
  };
  models::CollectorConfig config;
  // PATH is restored after every job so later cases and tests find tail again.
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const auto& c : cases) {
    config.FileLimitBytes = c.limit;
    auto f = planned(c.source, dir / "ws/app", c.rules);
    fs::create_directories(f.WorkDirectory);
    if (!c.path.empty()) ::setenv("PATH", c.path.c_str(), 1);
    auto result = runJob(f, config);
    ::setenv("PATH", savedPath.c_str(), 1);
    // Every failure becomes "ERROR <source> - <message>" in the result instead of stopping the
    // run.
    EXPECT_EQ(result.Result, "ERROR " + c.source + " - " + c.expectedError) << c.name;
    // No ".preprocessed" copy may be left after any failure.
    EXPECT_FALSE(fs::exists(f.DestFileName + ".preprocessed")) << c.name;
  }
}

TEST(Process, UnreadableSourceAsAnUnprivilegedUser) {
  // Run the job in a child that has dropped to "nobody", for whom the file is unreadable.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  testkit::TempDir dir;
  // The folders are open to all users so the switched child can reach the file and the workspace.
  // The file itself has no permissions, so opening it fails.
  fs::permissions(dir.path(), fs::perms::all);
  auto src = dir.write("secret.log", "x\n");
  fs::permissions(src, fs::perms::none);
  fs::create_directories(dir / "ws");
  fs::permissions(dir / "ws", fs::perms::all);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child gives up its ids, exiting with 3 if that fails, then runs the job and sends the
  // result text through the pipe. _exit skips the child's copies of destructors, such as the
  // TempDir removal.
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    models::CollectorConfig config;
    auto result = runJob(planned(src, dir / "ws", {}), config);
    (void)!::write(fds[1], result.Result.data(), result.Result.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Status 0 shows the child switched user and finished the job, so the text read is the job's
  // result.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, "ERROR " + src.string() + " - open " + src.string() + ": permission denied");
}

}  // namespace
