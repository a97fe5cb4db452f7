// Cloud Storage uploads against a loopback double of the JSON API and its token endpoints.
#include <gtest/gtest.h>

#include "gcs_double.hpp"
#include "storage/gcs/credentials.hpp"
#include "storage/gcs/gcs.hpp"
#include "storage/gcs/json_api.hpp"
#include "storage/upload_targets.hpp"
#include "testkit/env.hpp"
#include "testkit/jwt.hpp"
#include "testkit/net.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using gcs_test::GcsDouble;
using vela::storage::StorageError;
namespace gcs = vela::storage::gcs;

const std::string kBucket = "vela-bundles";
const std::string kEmail = "uploader@vela-test.iam.gserviceaccount.com";

std::string pattern_text(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// The double as the storage endpoint (STORAGE_EMULATOR_HOST), a key pair made by openssl and a
// key file whose "token_uri" is the double's token endpoint.
struct Fixture {
  GcsDouble gcs;
  testkit::ScopedEnv env;
  testkit::TempDir dir{"gcs-upload"};
  testkit::RsaKeyFiles key = testkit::make_rsa_key(dir.path());
  std::filesystem::path key_file = gcs_test::write_key_file(dir.path(), kEmail, key.private_pem, gcs.token_uri());

  Fixture() {
    testkit::clear_proxy_environment(env);
    env.set("STORAGE_EMULATOR_HOST", gcs.host()).unset("GOOGLE_APPLICATION_CREDENTIALS")
        .set("GCE_METADATA_HOST", "127.0.0.1:" + std::to_string(testkit::free_port()));
    gcs.add_bucket(kBucket);
    gcs.trust_service_account(kEmail, key.public_pem);
  }
};

TEST(GcsUpload, DestinationNamesAndContentTypes) {
  Fixture f;
  const auto bundle = f.dir.write("in/bundle.tar.gz", pattern_text(5000));
  f.dir.write("glob/a.log", "a\r\n");
  f.dir.write("glob/b.json", "{}");
  f.dir.write("glob/.hidden.log", "h");

  gcs::upload(kBucket, bundle, std::nullopt, "logs/", f.key_file);
  gcs::upload(kBucket, bundle, std::nullopt, "exact/name.bin", f.key_file);
  gcs::upload(kBucket, bundle, std::nullopt, "/rooted", f.key_file);
  gcs::upload(kBucket, std::nullopt, (f.dir / "glob/*").string(), "many", f.key_file);
  gcs::upload(kBucket, f.dir.write("odd name+x%&y=z.txt", "odd"), std::nullopt, "odd/", f.key_file);

  const std::pair<const char*, std::string> stored[] = {
      {"logs/bundle.tar.gz", pattern_text(5000)}, {"exact/name.bin", pattern_text(5000)},
      {"/rooted", pattern_text(5000)},             {"many/a.log", "a\r\n"},
      {"many/b.json", "{}"},                       {"odd/odd name+x%&y=z.txt", "odd"},
  };
  for (const auto& [name, content] : stored) EXPECT_EQ(f.gcs.object(kBucket, name), content) << name;
  EXPECT_FALSE(f.gcs.object(kBucket, "many/.hidden.log"));
  EXPECT_EQ(f.gcs.content_type(kBucket, "logs/bundle.tar.gz"), "application/x-tar");
  EXPECT_EQ(f.gcs.content_type(kBucket, "many/b.json"), "application/json");
  // One token serves the whole wildcard upload.
  EXPECT_EQ(f.gcs.token_requests(), 5);
}

TEST(GcsUpload, ASessionThatKeepsNothingOrGoesBackwardsEndsTheUpload) {
  using Broken = gcs_test::GcsDouble::BrokenSession;
  struct Case {
    const char* name;
    Broken how;
    std::string expected;
  };
  const Case cases[] = {
      {"308 without progress", Broken::keeps_nothing, "kept none of the bytes"},
      {"a range that goes backwards", Broken::goes_backwards, "range went back"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.gcs.break_session_at(2, c.how);
    const auto file = f.dir.write("big.bin", pattern_text(3 * 256 * 1024));
    vela::utils::http::Transport transport;
    auto credentials = gcs::service_account_credentials(f.key_file, transport);
    gcs::JsonApiClient client(transport, *credentials, gcs::api_endpoint());
    try {
      client.upload_file(kBucket, "big/object.bin", file, 256 * 1024, 256 * 1024);
      ADD_FAILURE() << c.name << ": succeeded";
    } catch (const StorageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_FALSE(f.gcs.object(kBucket, "big/object.bin")) << c.name;
    // One start, the good chunk, then a bounded number of tries.
    EXPECT_LE(f.gcs.requests().size(), 6u) << c.name;
  }
}

TEST(GcsUpload, LargeFilesGoThroughAResumableSessionInChunks) {
  struct Case {
    const char* name;
    std::size_t size;
    int drop_chunk, drop_times;
    bool succeeds;
  };
  const Case cases[] = {
      {"three chunks, the last one short", 2 * 256 * 1024 + 1000, 0, 0, true},
      {"a dropped chunk is resumed from what the session holds", 3 * 256 * 1024, 2, 1, true},
      {"a chunk that keeps failing ends the upload", 3 * 256 * 1024, 2, 3, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.gcs.drop_chunk(c.drop_chunk, c.drop_times);
    const auto file = f.dir.write("big.bin", pattern_text(c.size));
    vela::utils::http::Transport transport;
    auto credentials = gcs::service_account_credentials(f.key_file, transport);
    gcs::JsonApiClient client(transport, *credentials, gcs::api_endpoint());
    try {
      client.upload_file(kBucket, "big/object.bin", file, /*simple_limit=*/256 * 1024, /*chunk_size=*/256 * 1024);
      EXPECT_TRUE(c.succeeds) << c.name;
    } catch (const StorageError& e) {
      EXPECT_FALSE(c.succeeds) << c.name << ": " << e.what();
    }
    if (c.succeeds) {
      EXPECT_EQ(f.gcs.object(kBucket, "big/object.bin"), pattern_text(c.size)) << c.name;
    } else {
      EXPECT_FALSE(f.gcs.object(kBucket, "big/object.bin")) << c.name << ": a partial object exists";
    }
    const auto requests = f.gcs.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(), "POST /upload/storage/v1/b/" + kBucket + "/o resumable") << c.name;
  }
}

TEST(GcsUpload, FailuresAreReportedWithTheServiceMessage) {
  testkit::TempDir keys("gcs-other-key");
  const auto other = testkit::make_rsa_key(keys.path(), "other");
  struct Case {
    const char* name;
    std::function<std::optional<std::filesystem::path>(Fixture&)> arrange;
    std::string bucket;
    std::string message;
  };
  const Case cases[] = {
      {"bucket that does not exist", [](Fixture& f) { return f.key_file; }, "no-such-bucket",
       "The specified bucket does not exist."},
      {"key file signed by another key", [&](Fixture& f) {
         return gcs_test::write_key_file(f.dir.path(), "forged@vela-test.iam.gserviceaccount.com", other.private_pem, f.gcs.token_uri()); },
       kBucket, "Invalid JWT"},
      {"key file that is not JSON", [](Fixture& f) { return f.dir.write("broken.json", "-----BEGIN PRIVATE KEY-----"); }, kBucket,
       "is not a JSON object"},
      {"key file without a token endpoint", [](Fixture& f) {
         return f.dir.write("partial.json", R"({"type": "service_account", "client_email": "x@y", "private_key": "k"})"); },
       kBucket, "missing fields token_uri"},
      {"user credentials instead of a service account", [](Fixture& f) {
         return f.dir.write("user.json", R"({"type": "authorized_user", "refresh_token": "r"})"); }, kBucket,
       "not a service account key"},
      {"no key file and no metadata server", [](Fixture& f) {
         f.env.unset("STORAGE_EMULATOR_HOST");
         return std::optional<std::filesystem::path>(); }, kBucket, "cannot be reached"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto credential = c.arrange(f);
    const auto file = f.dir.write("a.log", "content");
    try {
      gcs::upload(c.bucket, file, std::nullopt, "a.log", credential);
      ADD_FAILURE() << c.name << ": reported success";
    } catch (const StorageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find("PRIVATE KEY"), std::string::npos) << c.name << ": key material in " << e.what();
    }
    EXPECT_FALSE(f.gcs.object(c.bucket, "a.log")) << c.name;
  }
}

TEST(GcsUpload, DroppedSimpleUploadIsAFailure) {
  Fixture f;
  // The double takes the request and closes the connection without an answer.
  f.gcs.drop_media_uploads = true;
  f.dir.write("glob/1.log", "first");
  f.dir.write("glob/2.log", "second");
  try {
    gcs::upload(kBucket, std::nullopt, (f.dir / "glob/*.log").string(), "logs/", f.key_file);
    ADD_FAILURE() << "reported success";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("Upload of gs://" + kBucket + "/logs/"), std::string::npos) << e.what();
  }
  // The first failure ends the upload: the second file is not tried.
  EXPECT_EQ(f.gcs.requests().size(), 1u);
}

TEST(GcsUpload, WildcardMatchingAFolderFailsTheUpload) {
  Fixture f;
  f.dir.write("glob/dir.log/inner", "x");
  try {
    gcs::upload(kBucket, std::nullopt, (f.dir / "glob/*.log").string(), "logs", f.key_file);
    ADD_FAILURE() << "a folder was uploaded";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("directory"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(f.gcs.requests().empty());
}

TEST(GcsCredentials, DefaultCredentialsAndTheEmulator) {
  Fixture f;
  // GOOGLE_APPLICATION_CREDENTIALS first.
  {
    testkit::ScopedEnv env;
    env.set("GOOGLE_APPLICATION_CREDENTIALS", f.key_file.string());
    vela::utils::http::Transport transport;
    EXPECT_EQ(gcs::default_credentials(transport)->authorization(), std::string("Bearer ") + GcsDouble::kServiceAccountToken);
  }
  // Then the metadata server.
  {
    testkit::ScopedEnv env;
    env.set("GCE_METADATA_HOST", f.gcs.host());
    vela::utils::http::Transport transport;
    EXPECT_EQ(gcs::default_credentials(transport)->authorization(), std::string("Bearer ") + GcsDouble::kMetadataToken);
  }
  // An emulator without a key file: requests carry no token at all.
  f.gcs.anonymous = true;
  gcs::upload(kBucket, f.dir.write("anon.txt", "x"), std::nullopt, "anon.txt", std::nullopt);
  EXPECT_EQ(f.gcs.object(kBucket, "anon.txt"), "x");
  EXPECT_EQ(f.gcs.token_requests(), 2);
}

TEST(GcsCredentials, TokensAreNotSentOverPlainHttpToOtherHosts) {
  Fixture f;
  const auto key_file = gcs_test::write_key_file(f.dir.path(), "remote@vela-test.iam.gserviceaccount.com", f.key.private_pem,
                                                 "http://oauth.example.invalid/token");
  try {
    gcs::upload(kBucket, f.dir.write("a.txt", "x"), std::nullopt, "a.txt", key_file);
    ADD_FAILURE() << "the assertion was sent over plain http";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("only https endpoints"), std::string::npos) << e.what();
  }
}

}  // namespace
