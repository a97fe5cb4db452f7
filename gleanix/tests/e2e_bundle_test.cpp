// Bundles read back with the system's tools: gzip -t, tar, Python's tarfile, and the opt-in
// integrity manifest checked with sha256sum -c after unpacking. Contents large enough for many
// compressed blocks, compared byte for byte with what redaction must make of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;
using gleanix_e2e::archivesIn;

namespace {

// Log lines with a secret on every third; `redacted` gets the same text as redaction makes it.
void logText(size_t size, unsigned seed, std::string& original, std::string& redacted) {
  // A fixed seed per source makes the content, and so its expected redaction, the same on every
  // run.
  std::mt19937 rng(seed);
  while (original.size() < size) {
    const auto n = static_cast<unsigned>(rng());  // mt19937 draws 32-bit values
    // The loop stops only after the line that reaches `size`, so the text usually ends slightly
    // longer than requested.
    std::string line = "2024-01-01 req=" + std::to_string(n) + " path=/api/" + std::to_string(n % 97);
    std::string clean = line;
    // For n = 9 the line gains " token=secret9", and the rule 'secret[0-9]+' turns it into "
    // token=[REDACTED]". The clean copy writes that result directly.
    if (n % 3 == 0) {
      line += " token=secret" + std::to_string(n);
      clean += " token=[REDACTED]";
    }
    original += line + "\n";
    redacted += clean + "\n";
  }
}

// The listing is sorted so that it can be compared with the expected names regardless of member
// order in the archive.
std::vector<std::string> pythonListing(const fs::path& archive) {
  auto r = testkit::run({"/usr/bin/python3", "-c",
                         "import sys, tarfile\n"
                         "with tarfile.open(sys.argv[1], 'r:gz') as t:\n"
                         "    for m in t.getmembers(): print(m.name)\n",
                         archive.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto names = testkit::lines(r.out);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CollectBundle, ReadsBackWithSystemToolsAndChecksWithItsManifest) {
  struct Case {
    const char* name;
    std::string manifestKey;  // line added to the configuration
    bool manifest;
  };
  const std::vector<Case> cases = {{"manifest off by default", "", false},
                                   {"manifest switched on", "  integrityManifest: true\n", true}};
  testkit::TempDir dir("gleanix-bundle");
  struct Source {
    std::string name, original, redacted;
  };
  // The space and backslash in two names test how names are stored and quoted. empty.log gets no
  // logText call, so it is written and expected as an empty file.
  std::vector<Source> sources = {{"big.log", {}, {}}, {"with space.log", {}, {}}, {"back\\slash.log", {}, {}},
                                 {"empty.log", {}, {}}};
  logText(5 * 1024 * 1024 + 17, 1, sources[0].original, sources[0].redacted);
  logText(300 * 1024, 2, sources[1].original, sources[1].redacted);
  logText(1000, 3, sources[2].original, sources[2].redacted);
  for (const auto& s : sources) dir.write("logs/" + s.name, s.original);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing out and unpacked before each case ensures exactly one archive and a fresh
    // extraction per case.
    fs::remove_all(dir / "out");
    fs::remove_all(dir / "unpacked");
    auto config = dir.write("collector.yaml", "collector:\n  outputLocation: " + (dir / "out").string() +
                                                  "\n  useFullPath: false\n" + c.manifestKey +
                                                  "  files:\n    - label: app\n      path: " +
                                                  (dir / "logs/*").string() +
                                                  "\n  rules:\n    - pattern: 'secret[0-9]+'\n");
    auto r = testkit::run({testkit::bin("gleanix").string(), "collect", "--config", config.string()},
                          {.cwd = dir.path()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto archives = archivesIn(dir / "out");
    ASSERT_EQ(archives.size(), 1u);
    const auto& archive = archives[0];
    // gzip -t decompresses the whole stream and checks its integrity without writing output.
    EXPECT_EQ(testkit::run({"/bin/gzip", "-t", archive.string()}).exit_code, 0);

    std::vector<std::string> expected = {"app/back\\slash.log", "app/big.log", "app/empty.log", "app/with space.log",
                                         "bundle-info.json", "gleanix-metadata.json"};
    if (c.manifest) expected.push_back("manifest.sha256");
    std::sort(expected.begin(), expected.end());
    // --quoting-style=literal makes tar print "back\slash.log" as stored instead of escaping the
    // backslash.
    auto tarList = testkit::run({"/bin/tar", "--quoting-style=literal", "-tzf", archive.string()});
    ASSERT_EQ(tarList.exit_code, 0) << tarList.err;
    auto tarNames = testkit::lines(tarList.out);
    std::sort(tarNames.begin(), tarNames.end());
    EXPECT_EQ(tarNames, expected);
    EXPECT_EQ(pythonListing(archive), expected);

    fs::create_directories(dir / "unpacked");
    ASSERT_EQ(testkit::run({"/bin/tar", "-xzf", archive.string(), "-C", (dir / "unpacked").string()}).exit_code, 0);
    // Comparing inside EXPECT_TRUE avoids printing megabytes of file content when the comparison
    // fails.
    for (const auto& s : sources) EXPECT_TRUE(testkit::read_file(dir / "unpacked/app" / s.name) == s.redacted) << s.name;
    if (!c.manifest) continue;
    // --strict makes any badly formatted manifest line fail the check instead of being skipped.
    auto check = testkit::run({"/usr/bin/sha256sum", "-c", "--strict", "manifest.sha256"}, {.cwd = dir / "unpacked"});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    // There is one "OK" line per listed member, and the manifest does not list itself.
    EXPECT_EQ(testkit::lines(check.out).size(), expected.size() - 1) << check.out;
    // A changed file is caught.
    testkit::write_file(dir / "unpacked/app/big.log", "tampered\n");
    // After big.log is overwritten, its digest no longer matches, and sha256sum must exit
    // non-zero.
    EXPECT_NE(testkit::run({"/usr/bin/sha256sum", "-c", "--quiet", "manifest.sha256"}, {.cwd = dir / "unpacked"}).exit_code, 0);
  }
}

}  // namespace
