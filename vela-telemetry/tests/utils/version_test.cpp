/*
 * Tests the version helpers: reading a version from a file, choosing where that file lives,
 * parsing dotted numbers, and checking a comparison operator between two versions. A failed check
 * throws ExitRequest with code 1 instead of returning, and a snapshot version skips comparison.
 */
#include "utils/version.hpp"

#include <gtest/gtest.h>

#include "testkit/temp_dir.hpp"
#include "utils/exit_request.hpp"

namespace vela::utils {
namespace {

TEST(Version, FileLookup) {
  testkit::TempDir dir;
  EXPECT_EQ(get_binary_version(dir / "missing"), "0.1.0-SNAPSHOT");
  // Only the first line counts, with trailing spaces and tabs trimmed off. A missing or empty file
  // falls back to the snapshot version.
  EXPECT_EQ(get_binary_version(dir.write("a", "2.3.0 \t\nsecond line\n")), "2.3.0");
  EXPECT_EQ(get_binary_version(dir.write("b", "1.0.1")), "1.0.1");
  EXPECT_EQ(get_binary_version(dir.write("c", "")), "0.1.0-SNAPSHOT");
  // A blank first line also falls back, even though a later line holds a version.
  EXPECT_EQ(get_binary_version(dir.write("d", "  \n3.0\n")), "0.1.0-SNAPSHOT");
}

TEST(Version, InstalledFormReadsTheInstallRoot) {
  EXPECT_EQ(version_file_path("/opt/vela-telemetry/bin/vela-telemetry", "/opt/vela-telemetry"),
            "/opt/vela-telemetry/files/VERSION");
  // The path is absolute only when the binary sits in the install root's bin directory. Otherwise
  // it stays relative.
  EXPECT_EQ(version_file_path("/work/build/bin/vela-telemetry", "/opt/vela-telemetry"), "files/VERSION");
  EXPECT_EQ(version_file_path("/opt/vela-telemetry/other/vela-telemetry", "/opt/vela-telemetry"), "files/VERSION");
}

TEST(Version, CheckAppliesEachOperatorToActualAndRequested) {
  struct Case {
    std::string actual, requested, op;
    bool holds;
  };
  // Parts compare as numbers, so 2.10 > 2.9. A shorter version ranks below a longer one with the
  // same prefix, so 2.3 < 2.3.0.
  const std::vector<Case> cases = {
      {"2.3.0", "2.3", "gt", true},  {"2.3.0", "2.3", "eq", false}, {"2.3.0", "2.3.0", "eq", true},
      {"2.3.0", "2.3", "ne", true},  {"2.3", "2.3", "ne", false},    {"2.3", "2.3.0", "lt", true},
      {"2.10", "2.9", "gt", true},   {"2.10", "2.9", "lt", false},   {"2.3.0", "2.3.0", "ge", true},
      {"2.2.9", "2.3", "ge", false}, {"2.3.0", "2.3.0", "le", true}, {"3", "2.99.99", "le", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actual + " " + c.op + " " + c.requested);
    if (c.holds) {
      EXPECT_NO_THROW(check_version(c.actual, c.requested, c.op));
    } else {
      try {
        check_version(c.actual, c.requested, c.op);
        ADD_FAILURE() << "the check passed";
      } catch (const ExitRequest& e) {
        EXPECT_EQ(e.code, 1);
      }
    }
  }
}

// Any requested string passes when the actual version is the snapshot, even one that would not
// parse.
TEST(Version, SnapshotIsNeverCompared) {
  for (const char* op : {"eq", "ne", "ge", "gt", "le", "lt"})
    EXPECT_NO_THROW(check_version("0.1.0-SNAPSHOT", "not.a.version", op));
}

TEST(Version, PartsThatAreNotWholeNumbersEndWithStatusOne) {
  // A letter, empty part, empty string, suffix or sign on either side fails the check.
  for (const auto& [actual, requested] : std::vector<std::pair<std::string, std::string>>{
           {"2.3.0", "2.x"}, {"2.3.0", "2..3"}, {"2.3.0", ""}, {"2.3.0-rc1", "2.3"}, {"2.3.0", "-1"}}) {
    SCOPED_TRACE(actual + " / " + requested);
    try {
      check_version(actual, requested, "eq");
      ADD_FAILURE() << "no failure";
    } catch (const ExitRequest& e) {
      EXPECT_EQ(e.code, 1);
    }
  }
  EXPECT_EQ(parse_version("10.0.3"), (std::vector<long long>{10, 0, 3}));
}

}  // namespace
}  // namespace vela::utils
