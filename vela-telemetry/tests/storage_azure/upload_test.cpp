// ADLS Gen2 uploads against loopback doubles of the DFS endpoint and the token endpoints.
#include <gtest/gtest.h>

#include <fstream>

#include "azure_doubles.hpp"
#include "storage/azure_blob/azure_blob.hpp"
#include "storage/azure_blob/credentials.hpp"
#include "testkit/jwt.hpp"
#include "testkit/net.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/logging.hpp"

namespace {

using azure_test::DfsDouble;
using azure_test::kAccount;
using azure_test::TokenDouble;
using vela::storage::StorageError;
namespace azure = vela::storage::azure_blob;

// The file system every Fixture creates on its DFS double and that every fixture helper uploads
// into.
const std::string kContainer = "logs-fs";

// A DFS double that accepts the authority's token, a token double, and the environment that
// points the client at both.
struct Fixture {
  TokenDouble tokens;
  // Members initialize in declaration order, so tokens must come before dfs: the DFS double is
  // built with the token the authority double hands out.
  DfsDouble dfs{tokens.authority_token};
  testkit::ScopedEnv env;
  testkit::TempDir dir{"adls-upload"};
  // A loopback port with nothing listening, given below as the managed identity host.
  testkit::ClosedPort no_identity;

  Fixture() {
    azure_test::clear_azure_environment(env);
    dfs.add_file_system(kContainer);
    env.set("AZURE_STORAGE_DFS_ENDPOINT", dfs.account_url())
        .set("AZURE_AUTHORITY_HOST", tokens.url())
        .set("AZURE_TENANT_ID", tokens.tenant)
        .set("AZURE_CLIENT_ID", tokens.client_id)
        .set("AZURE_CLIENT_SECRET", tokens.client_secret)
        // Nothing listens here: a chain that reaches the managed identity finds none.
        .set("AZURE_POD_IDENTITY_AUTHORITY_HOST", no_identity.url());
  }

  // Both helpers call azure::upload with kContainer: one passes a file and no pattern, the other a
  // pattern and no file.
  void upload_file(const std::filesystem::path& file, const std::string& location, bool use_msi = false,
                   bool verbose = false) {
    azure::upload(kAccount, kContainer, file, std::nullopt, location, use_msi, verbose, "https://storage.azure.com/");
  }
  void upload_paths(const std::string& pattern, const std::string& location) {
    azure::upload(kAccount, kContainer, std::nullopt, pattern, location, false, false, "https://storage.azure.com/");
  }
};

// Location rules traced: "logs" becomes a file named logs, and "logs/" appends the local name
// (logs/app.log). A leading "/" is dropped (abs/name.txt), and a pattern location gets each
// match's name (many/a.log). Names with a space, plus and percent arrive verbatim, and *.log does
// not match .hidden.log.
TEST(AdlsUpload, DestinationNamesStartAtTheRootOfTheFileSystem) {
  Fixture f;
  const auto file = f.dir.write("in/app.log", "one\r\ntwo\r\n");
  f.dir.write("glob/a.log", "a\n");
  f.dir.write("glob/b.log", "b\n");
  f.dir.write("glob/.hidden.log", "h\n");

  f.upload_file(file, "logs");
  f.upload_file(file, "logs/");
  f.upload_file(file, "/abs/name.txt");
  f.upload_paths((f.dir / "glob/*.log").string(), "many");
  f.upload_file(f.dir.write("odd name+x%.log", "odd\n"), "odd/");

  const std::pair<const char*, const char*> stored[] = {
      {"odd/odd name+x%.log", "odd\n"},
      {"logs", "one\ntwo\n"}, {"logs/app.log", "one\ntwo\n"}, {"abs/name.txt", "one\ntwo\n"},
      {"many/a.log", "a\n"},  {"many/b.log", "b\n"},
  };
  for (const auto& [path, content] : stored) EXPECT_EQ(f.dfs.committed(kContainer, path), content) << path;
  EXPECT_FALSE(f.dfs.committed(kContainer, "many/.hidden.log"));
}

// Each line is 50 bytes with CRLF and 49 once sent. The loop stops at 209716 lines: 10485800 bytes
// on disk, 10276084 bytes sent. At most 4194304 bytes per append gives 4 MiB, 4 MiB and 1887476
// bytes, hence three appends before the single flush.
TEST(AdlsUpload, LargeFilesGoInAppendsAtIncreasingPositionsAndOneFlush) {
  Fixture f;
  // 10 MiB of text lines: three appends of at most 4 MiB.
  std::string content, expected;
  while (content.size() < 10 * 1024 * 1024) {
    content += "2026-12-15 13:14:15 INFO something happened here\r\n";
    expected += "2026-12-15 13:14:15 INFO something happened here\n";
  }
  const auto file = f.dir.write("big.log", content);
  f.upload_file(file, "big.log");

  EXPECT_EQ(f.dfs.committed(kContainer, "big.log"), expected);
  std::vector<std::string> kinds;
  // Reduces each recorded request to its method and kind; a request without an append or flush
  // action counts as create.
  for (const auto& r : f.dfs.requests()) kinds.push_back(r.substr(0, r.find(' ')) + (r.find("action=append") != std::string::npos ? " append" : r.find("action=flush") != std::string::npos ? " flush" : " create"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"PUT create", "PATCH append", "PATCH append", "PATCH append", "PATCH flush"}));
}

TEST(AdlsUpload, TgzBundleIsStoredAsTheTarItContains) {
  Fixture f;
  f.dir.write("bundle/a.txt", "alpha\n");
  f.dir.write("bundle/sub/b.bin", std::string("\x00\x01\xFF", 3));
  ASSERT_EQ(testkit::run({"/bin/tar", "-C", f.dir.path().string(), "-czf", (f.dir / "bundle.tgz").string(), "bundle"}).exit_code, 0);
  f.upload_file(f.dir / "bundle.tgz", "bundles/");

  const auto stored = f.dfs.committed(kContainer, "bundles/bundle.tgz");
  ASSERT_TRUE(stored);
  const auto tar_file = f.dir.write("stored.tar", *stored);
  auto listing = testkit::run({"/bin/tar", "-tf", tar_file.string()});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  EXPECT_NE(listing.out.find("bundle/sub/b.bin"), std::string::npos) << listing.out;
  auto extracted = testkit::run({"/bin/tar", "-xOf", tar_file.string(), "bundle/a.txt"});
  EXPECT_EQ(extracted.out, "alpha\n");
}

// The 9 MiB of text would need several appends, yet in both cases nothing may be flushed. The file
// may be missing or exist with empty committed content, and no flush request may appear.
TEST(AdlsUpload, FailuresLeaveNothingCommittedAndSayWhy) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::string container;
    std::string message;
  };
  // The second case makes the authority hand out a token other than the one the DFS double was
  // constructed with.
  const Case cases[] = {
      {"missing file system", [](Fixture&) {}, "no-such-fs", "FilesystemNotFound"},
      {"DFS refuses the token", [](Fixture& f) { f.tokens.authority_token = "token-the-service-does-not-know"; }, kContainer,
       "InvalidAuthenticationInfo"},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.arrange(f);
    std::string content;
    while (content.size() < 9 * 1024 * 1024) content += "some text line\n";
    const auto file = f.dir.write("app.log", content);
    try {
      // Called directly because the fixture helpers always use kContainer.
      azure::upload(kAccount, c.container, file, std::nullopt, "dest.log", false, false, "");
      ADD_FAILURE() << c.name << ": reported success";
    } catch (const StorageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
    const auto committed = f.dfs.committed(c.container, "dest.log");
    EXPECT_TRUE(!committed || committed->empty()) << c.name;
    for (const auto& r : f.dfs.requests()) EXPECT_EQ(r.find("action=flush"), std::string::npos) << c.name;
  }
}

// Drops start at the second append. The 9437190-byte file (629146 lines of 15 bytes) takes three
// appends. With three zero retry delays, the cases expect three drops to be survived and a fourth
// to end the upload with no flush.
TEST(AdlsUpload, DroppedAppendsAreRetriedAndNeverFlushedHalfWay) {
  struct Case {
    const char* name;
    int drops;  // dropped appends from the second one on
    bool succeeds;
  };
  const Case cases[] = {
      {"one dropped append is sent again", 1, true},
      {"three dropped appends are retried", 3, true},
      {"a fourth drop ends the upload", 4, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.dfs.drop_appends(2, c.drops);
    std::string content;
    while (content.size() < 9 * 1024 * 1024) content += "some text line\n";
    const auto file = f.dir.write("app.log", content);
    // The client is built by hand so its settings can carry zero retry delays, which azure::upload
    // does not take.
    vela::utils::http::Transport transport;
    auto credential = azure::make_default_credential(transport);
    azure::DfsClientSettings settings{f.dfs.account_url()};
    settings.retry_delays = {std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    azure::DataLakeFileClient client(transport, *credential, settings, kContainer, "/dest.log");
    try {
      azure::upload_file(client, file);
      EXPECT_TRUE(c.succeeds) << c.name;
    } catch (const StorageError& e) {
      EXPECT_FALSE(c.succeeds) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("append data"), std::string::npos) << e.what();
    }
    // Comparing the optional with "" requires the file to exist with empty committed content: the
    // create succeeded but nothing was flushed. The content is already LF-only, so a success
    // commits it unchanged.
    EXPECT_EQ(f.dfs.committed(kContainer, "dest.log"), c.succeeds ? content : "") << c.name;
    int flushes = 0;
    for (const auto& r : f.dfs.requests()) flushes += r.find("action=flush") != std::string::npos;
    EXPECT_EQ(flushes, c.succeeds ? 1 : 0) << c.name;
  }
}

// Each case first stores "earlier content" under its name, then uploads content whose fault lies
// past 10 MiB: a Latin-1 byte at the end, or a gzip cut 100 bytes short. The failing upload must
// throw before sending any request, leaving the earlier file as it was.
TEST(AdlsUpload, ContentThatCannotBeSentLeavesTheRemoteFileAsItWas) {
  Fixture f;
  // Damage far behind the first append, where a check while sending finds it too late.
  std::string text;
  while (text.size() < 10 * 1024 * 1024) text += "a log line of plain text " + std::to_string(text.size()) + "\n";
  f.dir.write("long.log", text);
  ASSERT_EQ(testkit::run({"/bin/gzip", "-k", (f.dir / "long.log").string()}).exit_code, 0);
  const std::string gz = testkit::read_file(f.dir / "long.log.gz");
  const std::pair<const char*, std::string> cases[] = {
      {"latin1.log", text + "caf\xE9\n"},
      {"cut.log.gz", gz.substr(0, gz.size() - 100)},
  };
  for (const auto& [name, content] : cases) {
    f.upload_file(f.dir.write("earlier.log", "earlier content\n"), name);
    const auto requests_before = f.dfs.requests().size();
    EXPECT_THROW(f.upload_file(f.dir.write(name, content), name), StorageError) << name;
    EXPECT_EQ(f.dfs.requests().size(), requests_before) << name << ": the remote side was touched";
    EXPECT_EQ(f.dfs.committed(kContainer, name), "earlier content\n") << name;
  }
}

// A folder named a.log matches *.log. The upload must fail naming a directory, and no request at
// all may reach the DFS double.
TEST(AdlsUpload, WildcardMatchingAFolderFailsTheUpload) {
  Fixture f;
  f.dir.write("glob/a.log/inner.txt", "folder named like a log\n");
  try {
    f.upload_paths((f.dir / "glob/*.log").string(), "many");
    ADD_FAILURE() << "a folder was uploaded";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("directory"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(f.dfs.requests().empty());
}

// The verbose upload must log its request line with the full URL, the 201 answer and a redacted
// Authorization header. The non-verbose upload must log no request line, and neither may log the
// token or the client secret.
TEST(AdlsUpload, VerboseLogsRequestsAndAnswersWithoutTheToken) {
  Fixture f;
  // The logger keeps writing there after the test: the folder lives as long as the process.
  static testkit::TempDir logs("adls-log");
  vela::utils::LoggerSettings settings;
  settings.directory = logs.path();
  settings.console = false;
  vela::utils::setup_logger(settings);
  f.upload_file(f.dir.write("v.log", "x\n"), "v.log", false, true);
  f.upload_file(f.dir.write("q.log", "y\n"), "q.log", false, false);

  const std::string log = testkit::read_file(logs / "vela-telemetry.log");
  EXPECT_NE(log.find("Request: PUT " + f.dfs.account_url() + "/" + kContainer + "/v.log?resource=file"), std::string::npos) << log;
  EXPECT_NE(log.find("Response: 201"), std::string::npos) << log;
  EXPECT_NE(log.find("'Authorization': 'REDACTED'"), std::string::npos) << log;
  EXPECT_EQ(log.find(f.tokens.authority_token), std::string::npos) << "token in the log";
  EXPECT_EQ(log.find(f.tokens.client_secret), std::string::npos) << "secret in the log";
  EXPECT_EQ(log.find("q.log?resource"), std::string::npos) << "logged without --verbose";
}

// Which credential the chain picks, and what a wrong or missing one says.
TEST(AdlsCredentials, DefaultChainAndManagedIdentity) {
  testkit::TempDir keys("aad-cert");
  const auto key = testkit::make_rsa_key(keys.path(), "client");
  testkit::make_self_signed_certificate(key, keys / "cert.pem");
  // The credential file holds the certificate and its key, as the portal exports it.
  const auto cert_with_key = keys.write("client-cert-and-key.pem", testkit::read_file(keys / "cert.pem") + testkit::read_file(key.private_pem));
  // The wrong-key file pairs the certificate with an unrelated private key, so its assertion fails
  // the double's check against the certificate's public key.
  const auto other = testkit::make_rsa_key(keys.path(), "other");
  const auto cert_wrong_key = keys.write("wrong.pem", testkit::read_file(keys / "cert.pem") + testkit::read_file(other.private_pem));
  // The file ends with a newline that the double's expected assertion lacks, so the workload
  // identity case succeeds only if that newline is not sent.
  const auto federated = keys.write("federated-token", "federated-jwt-from-the-cluster\n");

  // authority_requests and imds_requests are the exact counts each double must have seen, whether
  // the upload succeeds or fails.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    bool use_msi;
    std::string expected_error;  // empty: the upload works
    int authority_requests;
    int imds_requests;
  };
  const Case cases[] = {
      {"client secret", [](Fixture&) {}, false, "", 1, 0},
      {"client certificate", [&](Fixture& f) { f.env.unset("AZURE_CLIENT_SECRET").set("AZURE_CLIENT_CERTIFICATE_PATH", cert_with_key.string()); }, false, "", 1, 0},
      {"workload identity", [&](Fixture& f) {
         f.env.unset("AZURE_CLIENT_SECRET").set("AZURE_FEDERATED_TOKEN_FILE", federated.string());
         f.tokens.federated_token = "federated-jwt-from-the-cluster"; }, false, "", 1, 0},
      {"managed identity in the chain", [](Fixture& f) {
         // Without a tenant and client id, the chain reaches the managed identity at the token
         // double. Its token is made equal to the authority's so the DFS double accepts it.
         f.env.unset("AZURE_CLIENT_SECRET").unset("AZURE_TENANT_ID").unset("AZURE_CLIENT_ID")
             .set("AZURE_POD_IDENTITY_AUTHORITY_HOST", f.tokens.url());
         f.tokens.imds_token = f.tokens.authority_token; }, false, "", 0, 1},
      {"--use-msi ignores the environment", [](Fixture& f) {
         // The client secret stays set, yet with use_msi the authority must see no request.
         f.env.set("AZURE_POD_IDENTITY_AUTHORITY_HOST", f.tokens.url());
         f.tokens.imds_token = f.tokens.authority_token; }, true, "", 0, 1},
      {"wrong client secret", [](Fixture& f) { f.env.set("AZURE_CLIENT_SECRET", "not-the-secret"); }, false, "AADSTS7000215", 1, 0},
      {"certificate with another key", [&](Fixture& f) { f.env.unset("AZURE_CLIENT_SECRET").set("AZURE_CLIENT_CERTIFICATE_PATH", cert_wrong_key.string()); }, false, "AADSTS700027", 1, 0},
      {"nothing configured, no metadata endpoint", [](Fixture& f) {
         // The managed identity host is still the fixture's closed port, so the chain fails
         // without either double seeing a request.
         f.env.unset("AZURE_CLIENT_SECRET").unset("AZURE_TENANT_ID").unset("AZURE_CLIENT_ID"); }, false,
       "DefaultAzureCredential failed to retrieve a token", 0, 0},
      {"metadata endpoint without an identity", [](Fixture& f) {
         f.env.unset("AZURE_CLIENT_SECRET").set("AZURE_POD_IDENTITY_AUTHORITY_HOST", f.tokens.url());
         f.tokens.imds_token = ""; }, true, "Identity not found", 0, 1},
      {"token authority over plain http to another host", [](Fixture& f) { f.env.set("AZURE_AUTHORITY_HOST", "http://login.example.invalid"); }, false,
       "only https endpoints", 0, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Set for every case, so any certificate assertion is checked against this public key and x5t.
    f.tokens.certificate_public_pem = testkit::read_file(key.public_pem);
    f.tokens.certificate_x5t = testkit::certificate_x5t(keys / "cert.pem");
    c.arrange(f);
    const auto file = f.dir.write("c.log", "credential check\n");
    try {
      f.upload_file(file, "c.log", c.use_msi);
      EXPECT_TRUE(c.expected_error.empty()) << c.name << ": succeeded";
      EXPECT_EQ(f.dfs.committed(kContainer, "c.log"), "credential check\n") << c.name;
    } catch (const StorageError& e) {
      EXPECT_FALSE(c.expected_error.empty()) << c.name << ": " << e.what() << " / double: " << f.tokens.last_error();
      if (!c.expected_error.empty()) {
        EXPECT_NE(std::string(e.what()).find(c.expected_error), std::string::npos) << c.name << ": " << e.what();
      }
      // Every failing case fails while getting a token, before any DFS request.
      EXPECT_TRUE(f.dfs.requests().empty()) << c.name;
    }
    EXPECT_EQ(f.tokens.authority_requests(), c.authority_requests) << c.name;
    EXPECT_EQ(f.tokens.imds_requests(), c.imds_requests) << c.name;
  }
}

// Three small files, each a create, one append and a flush: 9 DFS requests in all, served by a
// single token request.
TEST(AdlsCredentials, OneTokenServesEveryFileOfAnUpload) {
  Fixture f;
  for (const char* name : {"a.log", "b.log", "c.log"}) f.dir.write(std::string("glob/") + name, "x\n");
  f.upload_paths((f.dir / "glob/*.log").string(), "many/");
  EXPECT_EQ(f.tokens.authority_requests(), 1);
  EXPECT_EQ(f.dfs.requests().size(), 9u);
}

}  // namespace
