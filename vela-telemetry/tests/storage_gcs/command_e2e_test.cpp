// `vela-telemetry storage gcs upload` end to end: exit status, output streams and log lines.
#include <gtest/gtest.h>

#include "gcs_double.hpp"
#include "testkit/jwt.hpp"
#include "testkit/env.hpp"
#include "testkit/net.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

// One double serves both the bucket and the token endpoint. It trusts the service account's public
// key, and the key file names the double's token URI, so the private key in that file can obtain a
// token from it.
TEST(GcsUploadCommand, ExitStatusOutputAndLogLines) {
  gcs_test::GcsDouble gcs;
  gcs.add_bucket("bundles");
  testkit::TempDir dir("gcs-e2e");
  const auto key = testkit::make_rsa_key(dir.path());
  const std::string email = "uploader@vela-test.iam.gserviceaccount.com";
  gcs.trust_service_account(email, key.public_pem);
  const auto key_file = gcs_test::write_key_file(dir.path(), email, key.private_pem, gcs.token_uri());
  const auto file = dir.write("in/bundle.tar.gz", "not really a tar");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Value for GOOGLE_APPLICATION_CREDENTIALS; the cases that pass -c leave it as nullopt.
    std::optional<std::string> application_credentials;
    int exit_code;
    std::vector<std::string> log_lines;
    std::string err;
  };
  // A location ending in "/", or a pattern location such as "many", gets the local file name
  // appended, while "env/name" names the object itself. A missing key file named by the
  // environment ends with exit 2.
  const Case cases[] = {
      {"key file option", {"-b", "bundles", "-f", file.string(), "-l", "logs/", "-c", key_file.string()}, std::nullopt, 0,
       {"DEBUG - MainThread - File to upload: " + file.string(), "Upload destination: logs/bundle.tar.gz"}, ""},
      {"key file from the environment", {"-b", "bundles", "-f", file.string(), "-l", "env/name"}, key_file.string(), 0,
       {"Upload destination: env/name"}, ""},
      {"wildcard", {"-b", "bundles", "-p", (dir / "in/*.gz").string(), "-l", "many", "-c", key_file.string()}, std::nullopt, 0,
       {"Use matcher to search for files: " + (dir / "in/*.gz").string(), "Upload destination: many/bundle.tar.gz"}, ""},
      {"missing bucket", {"-b", "nope", "-f", file.string(), "-l", "x", "-c", key_file.string()}, std::nullopt, 1, {},
       "The specified bucket does not exist."},
      {"environment names a missing key file", {"-b", "bundles", "-f", file.string(), "-l", "x"}, (dir / "absent.json").string(), 2, {}, ""},
  };
  for (const auto& c : cases) {
    testkit::TempDir logs("gcs-e2e-log");
    std::vector<std::string> argv{testkit::bin("vela-telemetry").string(), "storage", "gcs", "upload"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testkit::RunOptions opts;
    opts.env = {{"VELA_TELEMETRY_LOGGER_DIR", logs.path().string()},
                {"STORAGE_EMULATOR_HOST", gcs.host()},
                {"GOOGLE_APPLICATION_CREDENTIALS", c.application_credentials}};
    testkit::clear_proxy_environment(opts);
    const auto r = testkit::run(argv, opts);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    // Every success must leave standard error empty; a failing case's standard error is checked
    // only when err is set.
    if (c.exit_code == 0) {
      EXPECT_EQ(r.err, "") << c.name;
    }
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
      EXPECT_EQ(testkit::lines(r.err).size(), 1u) << c.name << ": " << r.err;
    }
    // A usage error ends the command before anything is logged: there may be no log file.
    const auto log_file = logs / "vela-telemetry.log";
    const std::string log = std::filesystem::exists(log_file) ? testkit::read_file(log_file) : "";
    for (const auto& line : c.log_lines) EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << line << "\n" << log;
    // Neither the PEM private key marker nor the token the double issues may reach the log.
    EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos) << c.name;
    EXPECT_EQ(log.find(gcs_test::GcsDouble::kServiceAccountToken), std::string::npos) << c.name;
  }
  // The object holds the local bytes unchanged: a .tar.gz name whose content is not gzip is stored
  // as is. The objects are checked after the loop because the double outlives every case.
  EXPECT_EQ(gcs.object("bundles", "logs/bundle.tar.gz"), "not really a tar");
  EXPECT_EQ(gcs.object("bundles", "env/name"), "not really a tar");
  EXPECT_EQ(gcs.object("bundles", "many/bundle.tar.gz"), "not really a tar");
}

}  // namespace
