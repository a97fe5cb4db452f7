// The ingestion module in-process: credential files, record headers, placeholders, the inline
// threshold, one signature per prepared client, and the proxy paths through tinyproxy.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e_support.hpp"
#include "ingestra/credentials.hpp"
#include "ingestra/extra_headers.hpp"
#include "ingestra/put_record.hpp"
#include "testkit/tinyproxy.hpp"
#include "utils/exit_request.hpp"
#include "utils/http_transport.hpp"

namespace ingestra_test {
namespace {

using vela::ingestra::CredentialError;
using vela::ingestra::read_credentials;

TEST(IngestraCredentials, ProfilesKeysAndFiles) {
  testkit::TempDir dir("ingestra-cred");
  const auto a = dir.write("a.ini",
                           "# comment\n[default]\nVELA_ACCESS_KEY_ID = id-default\nvela_private_key=key-default\n"
                           "[other]\ningestra_access_key_id: id-other\npelion_private_key = key-other\n"
                           "pelion_access_secret_key_algo = ECDSA\nmy_key = preferred\n");
  const auto b = dir.write("b.ini", "[ingestra]\nvela_access_key_id = id-fallback\nvela_private_key = k\n");
  const auto c = dir.write("c.ini", "[default]\nvela_private_key = key-from-c\n");
  const auto pem = dir.write("pem.ini",
                             "[default]\nvela_access_key_id = p\nvela_private_key = -----BEGIN PRIVATE KEY-----\n"
                             "    AAAA\n    BBBB\n    -----END PRIVATE KEY-----\nvela_access_secret_key_algo = EcDsA\n");
  struct Case {
    std::vector<std::filesystem::path> files;
    std::string profile, access_field, key_field;
    std::string id, key, algorithm;
    bool ecdsa;
  };
  const std::vector<Case> cases = {
      {{a}, "default", "vela_access_key_id", "vela_private_key", "id-default", "key-default", "Ed25519", false},
      {{a}, "other", "vela_access_key_id", "my_key", "id-other", "preferred", "ECDSA", true},
      {{b}, "default", "vela_access_key_id", "vela_private_key", "id-fallback", "k", "Ed25519", false},
      {{a, c}, "default", "vela_access_key_id", "vela_private_key", "id-default", "key-from-c", "Ed25519", false},
      {{dir / "missing.ini", b}, "default", "vela_access_key_id", "vela_private_key", "id-fallback", "k", "Ed25519", false},
      {{pem}, "default", "vela_access_key_id", "vela_private_key", "p",
       "-----BEGIN PRIVATE KEY-----\nAAAA\nBBBB\n-----END PRIVATE KEY-----", "EcDsA", true},
  };
  for (const auto& t : cases) {
    auto got = read_credentials(t.files, t.profile, t.access_field, t.key_field);
    EXPECT_EQ(got.access_key_id, t.id);
    EXPECT_EQ(got.private_key, t.key);
    EXPECT_EQ(got.key_algorithm, t.algorithm);
    EXPECT_EQ(got.uses_ecdsa(), t.ecdsa);
  }
  // Errors name files, sections and keys, never values.
  const auto secret = dir.write("s.ini", "[default]\nvela_private_key = TOPSECRET\n");
  try {
    read_credentials({secret});
    FAIL();
  } catch (const CredentialError& e) {
    EXPECT_EQ(std::string(e.what()).find("TOPSECRET"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("No access key id"), std::string::npos);
  }
  EXPECT_THROW(read_credentials({dir.write("x.ini", "key = v\n")}), CredentialError);
}

TEST(IngestraRecord, HeadersAndPlaceholders) {
  auto headers = vela::ingestra::record_headers("node1", {"a:b:c", "ab", ":v", "n:"});
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(*headers[0].name(), "host");
  EXPECT_EQ(*headers[0].value(), "node1");
  EXPECT_EQ(*headers[1].name(), "a");
  EXPECT_EQ(*headers[1].value(), "b:c");
  EXPECT_EQ(*headers[2].name(), "");
  EXPECT_EQ(*headers[3].value(), "");
  EXPECT_EQ(vela::ingestra::fill_placeholders("$filename@$hostname $filePartNum/$fileTotalNum $filenames", "b.tgz",
                                              "h", 2, 3),
            "b.tgz@h 2/3 b.tgzs");
}

// In-process runs against the double: the CA candidates and no-proxy file are test files.
class IngestraModule : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                          "ALL_PROXY", "all_proxy"})
      unsetenv(v);
    service.add_ed25519_key(kEdKeyId, kEdSeed);
    credentials = dir.write("credentials", credential_file_text(kEdKeyId, kEdSeed));
    paths.ca_bundle_candidates = {dir / "absent.pem", pki.ca_cert};
    paths.no_proxy_file = dir / "no-proxy.txt";
  }

  vela::ingestra::PutRecordRequest request(std::optional<std::string> value, std::string stream) {
    vela::ingestra::PutRecordRequest r;
    r.credential_file = credentials;
    r.url = service.url();
    r.value = std::move(value);
    r.stream = std::move(stream);
    r.system_paths = paths;
    return r;
  }

  testkit::TempDir dir{"ingestra-module"};
  TestPki pki;
  IngestionDouble service{pki};
  std::filesystem::path credentials;
  vela::ingestra::SystemPaths paths;
};

TEST_F(IngestraModule, InlineThresholdAndUploadOfLongValues) {
  using vela::ingestra::INLINE_RECORD_THRESHOLD;
  struct Case { size_t size; std::string stream; bool inline_payload; };
  const Case cases[] = {
      {INLINE_RECORD_THRESHOLD, "sent", true},
      {INLINE_RECORD_THRESHOLD + 1, "pending", false},
  };
  for (const auto& c : cases) {
    const std::string value(c.size, 'v');
    vela::ingestra::put_record(request(value, c.stream));
    const auto record = service.records().back().body["record"];
    EXPECT_EQ(record["payloadSize"], c.size);
    EXPECT_EQ(record.contains("payload"), c.inline_payload);
    if (c.inline_payload) {
      EXPECT_EQ(b64decode(record["payload"], false), value);
    }
  }
  ASSERT_EQ(service.uploads().size(), 1u);
  EXPECT_EQ(service.uploads()[0].size, INLINE_RECORD_THRESHOLD + 1);
  EXPECT_EQ(service.bad_signatures(), 0);
}

TEST_F(IngestraModule, ARecordIdThatIsNotTextFailsTheCall) {
  for (const std::string stream : {"id-number", "id-array", "id-object", "id-deep"}) {
    EXPECT_THROW(vela::ingestra::put_record(request("beat", stream)), vela::utils::ExitRequest) << stream;
  }
  EXPECT_NO_THROW(vela::ingestra::put_record(request("beat", "sent")));
}

TEST_F(IngestraModule, OnePreparedClientSignsOnce) {
  auto api = vela::ingestra::create_api_instance(credentials, service.url(), std::nullopt, paths);
  auto r = request("beat", "sent");
  r.api = api;
  vela::ingestra::put_record(r);
  vela::ingestra::put_record(r);
  const auto records = service.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].date, records[1].date);
  EXPECT_EQ(records[0].auth, records[1].auth);
  EXPECT_EQ(service.bad_signatures(), 0);
}

TEST_F(IngestraModule, TestPutRecordResultTexts) {
  vela::ingestra::ClientSpec service_call;
  service_call.credential_files = {credentials};
  service_call.url = service.url();
  service_call.paths = paths;
  EXPECT_EQ(vela::ingestra::test_put_record(service_call), "OK");
  service_call.credential_files = {dir.write("rejected", credential_file_text("unknown-id", kEdSeed))};
  EXPECT_EQ(vela::ingestra::test_put_record(service_call, /*silenced=*/true), "401");
  service_call.credential_files = {credentials};
  service_call.paths.ca_bundle_candidates = {dir / "absent.pem"};  // the built-in CA set does not know the test CA
  EXPECT_EQ(vela::ingestra::test_put_record(service_call, true), "0");
}

TEST_F(IngestraModule, ProxyFromEnvironmentAndNoProxyFileBypass) {
  testkit::Tinyproxy proxy;
  const testkit::ClosedPort closed;
  const std::string closed_proxy = closed.url();
  struct Case {
    std::string name;
    std::string https_proxy;
    std::string no_proxy_file;  // empty: no file
    bool succeeds;
    bool through_tinyproxy;
  };
  const std::vector<Case> cases = {
      {"through the proxy", proxy.url(), "", true, true},
      {"dead proxy is used", closed_proxy, "", false, false},
      {"no-proxy file bypasses the dead proxy", closed_proxy, "  \n127.0.0.1\n\n", true, false},
      {"other hosts in the file do not", closed_proxy, "10.0.0.0/8\nexample.test\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* v : {"NO_PROXY", "no_proxy"}) unsetenv(v);
    setenv("HTTPS_PROXY", c.https_proxy.c_str(), 1);
    std::filesystem::remove(paths.no_proxy_file);
    if (!c.no_proxy_file.empty()) testkit::write_file(paths.no_proxy_file, c.no_proxy_file);
    const size_t before = service.records().size();
    const size_t proxied_before = proxy.log().size();
    auto r = request("via", "sent");
    r.system_paths = paths;
    bool ok = true;
    try {
      vela::ingestra::put_record(r);
    } catch (const vela::utils::http::TransportError&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.succeeds);
    EXPECT_EQ(service.records().size() - before, c.succeeds ? 1u : 0u);
    const bool proxied = proxy.log().substr(proxied_before).find("CONNECT") != std::string::npos;
    EXPECT_EQ(proxied, c.through_tinyproxy) << proxy.log();
  }
}

TEST_F(IngestraModule, ProxyCredentialsFromProxySettings) {
  testkit::Tinyproxy proxy({{"puser", "ppass"}});
  struct Case { std::optional<std::string> user, password; bool succeeds; };
  const Case cases[] = {{"puser", "ppass", true}, {"puser", "nope", false}};
  for (const auto& c : cases) {
    auto r = request("via", "sent");
    r.proxy = vela::utils::ProxySettings(std::nullopt, proxy.url(), c.user, c.password);
    bool ok = true;
    try {
      vela::ingestra::put_record(r);
    } catch (const vela::utils::http::TransportError& e) {
      ok = false;
      EXPECT_EQ(std::string(e.what()).find(*c.password), std::string::npos) << e.what();
    }
    EXPECT_EQ(ok, c.succeeds);
  }
}

}  // namespace
}  // namespace ingestra_test
