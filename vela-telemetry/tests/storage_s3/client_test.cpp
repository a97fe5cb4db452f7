// The S3 operations against the signature-checking double: managed uploads of every size class,
// encryption with its fallback, retries, broken connections, credentials and missing buckets.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "cutting_relay.hpp"
#include "s3_test_support.hpp"
#include "storage/s3/s3.hpp"
#include "storage/upload_targets.hpp"
#include "testkit/net.hpp"
#include "testkit/process.hpp"
#include "utils/stop_signal.hpp"

namespace fs = std::filesystem;
namespace s3 = vela::storage::s3;
using s3test::env_for;
using s3test::options_for;

namespace {

class S3Operations : public ::testing::Test {
 protected:
  void SetUp() override { server.create_bucket("bucket"); }

  fs::path file_of(size_t size, const std::string& name = "bundle.tar.gz") {
    return dir.write(name, s3test::pattern_bytes(size, static_cast<unsigned>(size)));
  }

  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& line : server.journal()) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  s3fake::S3Double server;
  testkit::TempDir dir{"s3-ops"};
};

TEST_F(S3Operations, UploadsEverySizeWholeAndSignedCorrectly) {
  struct Case {
    size_t size;
    bool multipart;
  };
  // Empty, small, exactly the threshold (one PUT), one byte over, and parts with a short last one.
  const std::vector<Case> cases = {{0, false}, {1000, false}, {64 * 1024, false}, {64 * 1024 + 1, true},
                                   {5 * 64 * 1024 + 7, true}};
  for (const auto& c : cases) {
    const auto file = file_of(c.size, "f" + std::to_string(c.size));
    const int started = server.multipart_started();
    s3::upload("bucket", file, std::nullopt, "logs/", std::nullopt, false, options_for(env_for(server.endpoint())));
    auto stored = server.object("bucket", "logs/f" + std::to_string(c.size));
    ASSERT_TRUE(stored) << c.size;
    EXPECT_EQ(stored->data, testkit::read_file(file)) << c.size;
    EXPECT_EQ(server.multipart_started() - started, c.multipart ? 1 : 0) << c.size;
  }
  EXPECT_EQ(server.multipart_open(), 0);
  EXPECT_EQ(count("REFUSED"), 0);
}

TEST_F(S3Operations, KeysWithSpacesAndNonAsciiArriveAsNamed) {
  const auto file = file_of(10, "b\xC3\xA9 1+2=3.log");
  s3::upload("bucket", file, std::nullopt, "dir with space/", std::nullopt, false,
             options_for(env_for(server.endpoint())));
  EXPECT_TRUE(server.object("bucket", "dir with space/b\xC3\xA9 1+2=3.log"));
  EXPECT_EQ(count("REFUSED"), 0);
}

TEST_F(S3Operations, EncryptionFallsBackToKmsWhenAes256IsRefused) {
  struct Case {
    size_t size;
    bool refuse;
    std::string expected;
  };
  const std::vector<Case> cases = {{100, false, "AES256"}, {100, true, "aws:kms"}, {200 * 1024, true, "aws:kms"},
                                   {200 * 1024, false, "AES256"}};
  for (const auto& c : cases) {
    const std::string bucket = c.refuse ? "strict" : "plain";
    server.create_bucket(bucket);
    if (c.refuse) server.refuse_aes256(bucket);
    const auto file = file_of(c.size);
    s3::upload(bucket, file, std::nullopt, "k", std::nullopt, true, options_for(env_for(server.endpoint())));
    auto stored = server.object(bucket, "k");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->encryption, c.expected) << c.size << (c.refuse ? " refused" : "");
    EXPECT_EQ(stored->data, testkit::read_file(file));
  }
}

TEST_F(S3Operations, ThrottlingIsRetriedThreeTimesInAll) {
  const auto file = file_of(100);
  server.throttle_next(2);
  s3::upload("bucket", file, std::nullopt, "ok", std::nullopt, false, options_for(env_for(server.endpoint())));
  EXPECT_TRUE(server.object("bucket", "ok"));

  server.throttle_next(3);
  try {
    s3::upload("bucket", file, std::nullopt, "late", std::nullopt, false, options_for(env_for(server.endpoint())));
    FAIL() << "a third throttled answer must fail the upload";
  } catch (const vela::storage::StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("SlowDown"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(server.object("bucket", "late"));
}

TEST_F(S3Operations, ABrokenConnectionAbortsTheMultipartUpload) {
  // Every request body over 16 KiB is cut mid-way: parts never arrive, small requests pass.
  s3fake::CuttingRelay relay(server.port(), 16 * 1024);
  const auto file = file_of(300 * 1024);
  EXPECT_THROW(s3::upload("bucket", file, std::nullopt, "big", std::nullopt, false,
                          options_for(env_for("http://127.0.0.1:" + std::to_string(relay.port())))),
               vela::storage::StorageError);
  EXPECT_FALSE(server.object("bucket", "big"));
  EXPECT_EQ(server.multipart_started(), 1);
  EXPECT_EQ(server.multipart_aborted(), 1);
  EXPECT_EQ(server.multipart_open(), 0);
  EXPECT_GE(relay.cuts(), 3);  // each part was tried three times before giving up
}

TEST_F(S3Operations, ABrokenConnectionFailsASinglePut) {
  s3fake::CuttingRelay relay(server.port(), 16 * 1024);
  const auto file = file_of(40 * 1024);
  EXPECT_THROW(s3::upload("bucket", file, std::nullopt, "one", std::nullopt, false,
                          options_for(env_for("http://127.0.0.1:" + std::to_string(relay.port())))),
               vela::storage::StorageError);
  EXPECT_FALSE(server.object("bucket", "one"));
}

TEST_F(S3Operations, AFewBrokenConnectionsAreRetriedAway) {
  s3fake::CuttingRelay relay(server.port(), 16 * 1024, /*max_cuts=*/2);
  const auto file = file_of(300 * 1024);
  s3::upload("bucket", file, std::nullopt, "big", std::nullopt, false,
             options_for(env_for("http://127.0.0.1:" + std::to_string(relay.port()))));
  auto stored = server.object("bucket", "big");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, testkit::read_file(file));
  EXPECT_EQ(relay.cuts(), 2);
}

TEST_F(S3Operations, FailuresNameTheirCause) {
  const auto file = file_of(10);
  auto with = [&](std::map<std::string, std::string> changes, std::vector<std::string> erase = {}) {
    auto env = env_for(server.endpoint());
    for (auto& [k, v] : changes) env[k] = v;
    for (auto& k : erase) env.erase(k);
    return env;
  };
  struct Case {
    std::string name;
    s3test::Env env;
    std::string bucket;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"wrong secret", with({{"AWS_SECRET_ACCESS_KEY", "not-the-secret"}}), "bucket", "SignatureDoesNotMatch"},
      {"unknown key", with({{"AWS_ACCESS_KEY_ID", "AKIDNOBODY"}}), "bucket", "InvalidAccessKeyId"},
      {"no credentials", with({}, {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}), "bucket",
       "Unable to locate credentials"},
      {"half the credentials", with({}, {"AWS_SECRET_ACCESS_KEY"}), "bucket", "missing: AWS_SECRET_ACCESS_KEY"},
      {"missing bucket", env_for(server.endpoint()), "nobucket", "NoSuchBucket"},
      {"invalid bucket name", env_for(server.endpoint()), "a/../b", "Invalid bucket name"},
      {"nothing listening", with({{"AWS_ENDPOINT_URL", "http://127.0.0.1:" + std::to_string(testkit::free_port())}}),
       "bucket", "Could not connect to the endpoint URL"},
      {"unknown profile", with({{"AWS_PROFILE", "nosuch"}}, {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}), "bucket",
       "The config profile (nosuch) could not be found"},
  };
  for (const auto& c : cases) {
    try {
      s3::upload(c.bucket, file, std::nullopt, "k", std::nullopt, false, options_for(c.env));
      ADD_FAILURE() << c.name << ": upload succeeded";
    } catch (const vela::storage::StorageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.name << ": " << e.what();
      // Secrets never appear in the message.
      EXPECT_EQ(std::string(e.what()).find("test/secret+key"), std::string::npos) << c.name;
    }
  }
  EXPECT_TRUE(server.keys("bucket").empty());
}

TEST(S3Tls, TrustsThePrivateCaNamedByAwsCaBundle) {
  testkit::TempDir dir("s3-tls");
  const auto cert = dir / "cert.pem";
  const auto key = dir / "key.pem";
  const auto made = testkit::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                  key.string(), "-out", cert.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  s3fake::Options options;
  options.tls_cert_file = cert.string();
  options.tls_key_file = key.string();
  s3fake::S3Double server(options);
  server.create_bucket("bucket");
  const auto file = dir.write("f.txt", "over tls");

  auto env = env_for(server.endpoint());
  try {
    s3::upload("bucket", file, std::nullopt, "k", std::nullopt, false, options_for(env));
    ADD_FAILURE() << "a certificate from an unknown issuer was accepted";
  } catch (const vela::storage::StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
  env["AWS_CA_BUNDLE"] = cert.string();
  s3::upload("bucket", file, std::nullopt, "k", std::nullopt, false, options_for(env));
  EXPECT_EQ(server.object("bucket", "k")->data, "over tls");
}

TEST_F(S3Operations, WildcardUploadsStopAtAFolderMatch) {
  dir.write("in/a.gz", "a");
  fs::create_directories(dir / "in/b.gz");
  EXPECT_THROW(s3::upload("bucket", std::nullopt, (dir / "in").string() + "/*.gz", "logs", std::nullopt, false,
                          options_for(env_for(server.endpoint()))),
               vela::storage::StorageError);
  for (const auto& key : server.keys("bucket")) EXPECT_EQ(key, "logs/a.gz");
}

TEST_F(S3Operations, PullFollowsPagesAndSkipsKeysThatLeaveTheFolder) {
  s3fake::Options paged;
  paged.page_size = 3;
  s3fake::S3Double small_pages(paged);
  small_pages.create_bucket("b");
  const std::map<std::string, std::string> objects = {
      {"p/a.txt", "A"},          {"p/dir/", ""},          {"p/dir/b.txt", "B"},   {"p/deep/er/c.txt", "C"},
      {"p//d.txt", "D"},         {"p/../../up.txt", "X"}, {"p/../e.txt", "E"},     {"p/x/../../../esc.txt", "X"},
      {"p/sp ace%.txt", "S"},    {"other/z.txt", "Z"},
  };
  for (const auto& [k, v] : objects) small_pages.put("b", k, v);

  testkit::TempDir work("s3-pull");
  const fs::path target = work / "into/here";
  s3::pull("b", "p", target, std::nullopt, options_for(env_for(small_pages.endpoint())));

  EXPECT_EQ(testkit::read_file(target / "p/a.txt"), "A");
  EXPECT_EQ(testkit::read_file(target / "p/dir/b.txt"), "B");
  EXPECT_EQ(testkit::read_file(target / "p/deep/er/c.txt"), "C");
  EXPECT_EQ(testkit::read_file(target / "p/d.txt"), "D");
  // Inside the folder, but a URL cannot name it: skipped rather than fetching another object.
  EXPECT_FALSE(fs::exists(target / "e.txt"));
  EXPECT_EQ(testkit::read_file(target / "p/sp ace%.txt"), "S");
  EXPECT_FALSE(fs::exists(target / "other"));
  // Nothing above the folder, and no temporary files left anywhere.
  for (const auto& entry : fs::recursive_directory_iterator(work.path())) {
    const std::string path = entry.path().string();
    EXPECT_EQ(path.rfind(target.string(), 0) == 0 || entry.path() == work / "into", true) << path;
    EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos) << path;
  }
}

TEST_F(S3Operations, PullReplacesFilesAndLeavesEmptyPrefixesAlone) {
  server.put("bucket", "logs/a.txt", "new content");
  dir.write("dest/logs/a.txt", "old");
  s3::pull("bucket", "logs/", dir / "dest", std::nullopt, options_for(env_for(server.endpoint())));
  EXPECT_EQ(testkit::read_file(dir / "dest/logs/a.txt"), "new content");

  s3::pull("bucket", "nothing-here/", dir / "empty", std::nullopt, options_for(env_for(server.endpoint())));
  EXPECT_FALSE(fs::exists(dir / "empty"));
}

TEST_F(S3Operations, PullFailsOnAMissingBucket) {
  EXPECT_THROW(s3::pull("nobucket", "", dir / "d", std::nullopt, options_for(env_for(server.endpoint()))),
               vela::storage::StorageError);
}

// Nothing but the finished files: no temporary download left beside them.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(folder).string());
  return names;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(S3Operations, AServerThatStallsMidBodyFailsTheDownloadAfterTheReadLimit) {
  server.put("bucket", "logs/a.bin", s3test::pattern_bytes(256 * 1024));
  server.stall_downloads();
  auto options = options_for(env_for(server.endpoint()));
  options.read_timeout = std::chrono::seconds(1);
  options.retry.max_attempts = 2;
  const auto start = Clock::now();
  try {
    s3::pull("bucket", "logs/", dir / "dest", std::nullopt, options);
    ADD_FAILURE() << "a stalled download succeeded";
  } catch (const vela::storage::StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("GetObject"), std::string::npos) << e.what();
  }
  EXPECT_LT(seconds_since(start), 20.0);
  EXPECT_EQ(files_below(dir / "dest"), std::vector<std::string>{});
}

// A stop request (as SIGTERM and SIGINT make one) ends transfers that are waiting on the network.
class S3Stop : public S3Operations {
 protected:
  void TearDown() override { vela::utils::reset_stop(); }

  // Requests a stop once `ready` holds, from another thread, and notes when.
  std::jthread stop_when(std::function<bool()> ready, Clock::time_point& asked) {
    return std::jthread([ready = std::move(ready), &asked] {
      if (!ready()) return;
      asked = Clock::now();
      vela::utils::request_stop(SIGTERM);
    });
  }
};

TEST_F(S3Stop, AStopAbortsAStalledDownloadWithinASecond) {
  server.put("bucket", "logs/a.bin", s3test::pattern_bytes(256 * 1024));
  server.put("bucket", "logs/b.bin", s3test::pattern_bytes(256 * 1024, 2));
  server.stall_downloads();
  Clock::time_point asked{};
  auto stopper = stop_when([&] { return server.wait_for_stalled_downloads(2); }, asked);
  try {
    s3::pull("bucket", "logs/", dir / "dest", std::nullopt, options_for(env_for(server.endpoint())));
    ADD_FAILURE() << "the pull was not stopped";
  } catch (const vela::storage::StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("Interrupted by signal 15 (SIGTERM)"), std::string::npos) << e.what();
  }
  stopper.join();
  EXPECT_LT(seconds_since(asked), 1.5);
  EXPECT_EQ(files_below(dir / "dest"), std::vector<std::string>{});
}

TEST_F(S3Stop, AStopAbortsAMultipartUploadInFlightAndRemovesItsParts) {
  const auto file = file_of(300 * 1024);
  server.hold_parts();
  Clock::time_point asked{};
  auto stopper = stop_when([&] { return server.wait_for_held_parts(4); }, asked);
  try {
    s3::upload("bucket", file, std::nullopt, "big", std::nullopt, false, options_for(env_for(server.endpoint())));
    ADD_FAILURE() << "the upload was not stopped";
  } catch (const vela::storage::StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("Interrupted by signal 15 (SIGTERM)"), std::string::npos) << e.what();
  }
  stopper.join();
  EXPECT_LT(seconds_since(asked), 1.5);
  EXPECT_EQ(server.multipart_aborted(), 1);
  EXPECT_EQ(server.multipart_open(), 0);
  EXPECT_FALSE(server.object("bucket", "big"));
}

TEST_F(S3Operations, ACompletionAnswerThatIsNotAResultDocumentFailsTheUpload) {
  for (const std::string answer : {"this is not XML", "<Unexpected/>", ""}) {
    server.complete_answer(answer);
    const auto file = file_of(300 * 1024);
    try {
      s3::upload("bucket", file, std::nullopt, "big", std::nullopt, false, options_for(env_for(server.endpoint())));
      ADD_FAILURE() << "answer \"" << answer << "\" taken for success";
    } catch (const vela::storage::StorageError& e) {
      EXPECT_NE(std::string(e.what()).find("CompleteMultipartUpload"), std::string::npos) << e.what();
    }
  }
}

TEST_F(S3Operations, PullKeepsTheFirstOfTwoKeysNamingOneLocalFile) {
  server.put("bucket", "a//b", "first listed");
  server.put("bucket", "a/b", "second listed");
  server.put("bucket", "a/./c", "only one");
  s3::pull("bucket", "a/", dir / "dest", std::nullopt, options_for(env_for(server.endpoint())));
  EXPECT_EQ(testkit::read_file(dir / "dest/a/b"), "first listed");
  EXPECT_EQ(files_below(dir / "dest"), std::vector<std::string>{"a/b"});
}

}  // namespace
