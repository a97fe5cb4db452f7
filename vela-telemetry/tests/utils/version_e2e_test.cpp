/*
 * Runs the built binary with --version and expects status zero and only the snapshot version line
 * on stdout.
 */
#include <gtest/gtest.h>

#include "testkit/process.hpp"

TEST(CommandLine, VersionPrintsBareVersion) {
  auto r = testkit::run({testkit::bin("vela-telemetry").string(), "--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "0.1.0-SNAPSHOT\n");
}
