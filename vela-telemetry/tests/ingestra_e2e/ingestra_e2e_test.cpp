// The three ingestion commands and `orbis upload`, run as the built program against the HTTPS
// ingestion double, which verifies every request's signature.
#include <gtest/gtest.h>

#include <unistd.h>

#include "../ingestra/e2e_support.hpp"

namespace ingestra_test {
namespace {

std::string host_name() {
  char buffer[256] = {};
  gethostname(buffer, sizeof buffer - 1);
  return buffer;
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST_F(IngestraE2E, PutRecordOutcomesByServiceAnswer) {
  const auto ten_bytes = dir.write("ten.bin", "0123456789");
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after the common ones
    std::string stream;
    int exit_code;
    std::vector<std::string> stdout_lines;  // each must appear on standard output
    size_t uploads;
  };
  const std::vector<Case> cases = {
      {"inline value sent", {"-v", "hello"}, "sent", 0, {"Record sent to INGESTRA successfully. Record id: rec-1"}, 0},
      {"file goes by upload URL", {"-f", ten_bytes.string()}, "pending", 0,
       {"Raw data for ingestra (from S3 reply) was successfully uploaded."}, 1},
      {"service refuses with 403", {"-v", "x"}, "reject-403", 1,
       {"Exception when calling Ingestra API -> put_record: (403)", "Reason: Forbidden",
        "HTTP response headers: {", "HTTP response body: {\"code\":\"FORBIDDEN\""}, 0},
      {"service fails with 500", {"-v", "x"}, "reject-500", 1,
       {"Exception when calling Ingestra API -> put_record: (500)", "Reason: Internal Server Error"}, 0},
      {"upload URL refuses the PUT", {"-f", ten_bytes.string()}, "pending-403", 1,
       {"Status code (from S3 reply, then upload): 403", "<Upload response [403 Forbidden]>"}, 1},
      {"upload URL fails the PUT", {"-f", ten_bytes.string()}, "pending-500", 1,
       {"Status code (from S3 reply, then upload): 500"}, 1},
      {"pending without upload URL", {"-v", "x"}, "pending-nourl", 1,
       {"Record is pending but the service sent no upload URL for its payload."}, 0},
      {"answer is not JSON", {"-v", "x"}, "notjson", 1,
       {"Exception when calling Ingestra API -> put_record: unexpected answer: Invalid value for `record`, must not be null"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t uploads_before = service.uploads().size();
    std::vector<std::string> args = {"ingestra", "put-record", "-c", credentials.string(), "-u", service.url(),
                                     "-s", c.stream};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = vela(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    for (const auto& line : c.stdout_lines) EXPECT_TRUE(contains(r.out, line)) << r.out;
    EXPECT_EQ(service.uploads().size() - uploads_before, c.uploads);
    expect_no_secret(r, kEdSeed);
  }
  EXPECT_EQ(service.bad_signatures(), 0);
}

TEST_F(IngestraE2E, PutRecordBuildsTheRecord) {
  const auto ten_bytes = dir.write("ten.bin", "0123456789");
  auto r = vela({"ingestra", "put-record", "-c", credentials.string(), "-u", service.url(), "-s", "sent", "-v",
                 "hello", "--header", "a:b:c", "--header", "ab", "--header", "k:", "-k", "pk-1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = vela({"ingestra", "put-record", "-c", credentials.string(), "-u", service.url(), "-s", "pending", "-f",
            ten_bytes.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const auto records = service.records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& rec : records) {
    EXPECT_EQ(rec.path, "/ingestra/putRecord");
    EXPECT_EQ(rec.access_key_id, kEdKeyId);
    EXPECT_EQ(rec.auth_method, "ed25519v1");
    EXPECT_EQ(rec.content_type, "application/json");
    EXPECT_TRUE(rec.user_agent.starts_with("Swagger-Codegen/1.0.0/")) << rec.user_agent;
  }
  const auto inline_record = records[0].body["record"];
  EXPECT_EQ(inline_record.dump(),
            nlohmann::ordered_json({{"streamName", "sent"},
                                    {"partitionKey", "pk-1"},
                                    {"payloadSize", 5},
                                    {"headers",
                                     {{{"name", "host"}, {"value", host_name()}},
                                      {{"name", "a"}, {"value", "b:c"}},
                                      {{"name", "k"}, {"value", ""}}}},
                                    {"payload", "aGVsbG8="}})
                .dump());
  const auto file_record = records[1].body["record"];
  EXPECT_EQ(file_record["payloadSize"], 10);
  EXPECT_FALSE(file_record.contains("payload"));
  EXPECT_EQ(file_record["partitionKey"], host_name());
  ASSERT_EQ(service.uploads().size(), 1u);
  EXPECT_EQ(service.uploads()[0].content, "0123456789");
  EXPECT_EQ(service.bad_signatures(), 0);
  // The log shows the upload URL without its signature.
  const std::string log = log_file();
  EXPECT_TRUE(contains(log, "/upload/pending/rec-2?...")) << log;
  EXPECT_FALSE(contains(log, "sig=secret")) << log;
}

TEST_F(IngestraE2E, UploadWithPathsAddsEachFilesOwnExtraHeaders) {
  const auto bundles = dir / "bundles";
  dir.write("bundles/one.tar.gz", "first");
  dir.write("bundles/two.tar.gz", "second!");
  dir.write("bundles/three.tar.gz", "third!!!");
  dir.write("bundles/.hidden.tar.gz", "never");
  const auto extra = dir.write("extra.yaml",
                               "part: $filePartNum/$fileTotalNum\nname: $filename\nempty:\nversion: 1.0\n");
  auto r = vela({"ingestra", "upload", "-c", credentials.string(), "-u", service.url(), "-s", "pending", "-p",
                 (bundles / "*.tar.gz").string(), "--header", "kind:bundle", "-e", extra.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const auto records = service.records();
  const auto uploads = service.uploads();
  ASSERT_EQ(records.size(), 3u);
  ASSERT_EQ(uploads.size(), 3u);
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& headers = records[i].body["record"]["headers"];
    ASSERT_EQ(headers.size(), 5u) << headers.dump();
    EXPECT_EQ(headers[0]["name"], "host");
    EXPECT_EQ(headers[1], (nlohmann::json{{"name", "kind"}, {"value", "bundle"}}));
    EXPECT_EQ(headers[2], (nlohmann::json{{"name", "part"}, {"value", std::to_string(i + 1) + "/3"}}));
    EXPECT_EQ(headers[3]["name"], "name");
    EXPECT_EQ(headers[4], (nlohmann::json{{"name", "version"}, {"value", "1.0"}}));
    // The record's size and the uploaded bytes belong to the file its name header names.
    const std::string content = testkit::read_file(bundles / headers[3]["value"].get<std::string>());
    EXPECT_EQ(records[i].body["record"]["payloadSize"], content.size());
    EXPECT_EQ(uploads[i].content, content);
  }
  EXPECT_TRUE(contains(log_file(), "Use matcher to search for files: " + (bundles / "*.tar.gz").string()));
  EXPECT_TRUE(contains(r.out, "Extra header 'empty'"));

  // A pattern that matches nothing sends nothing and succeeds.
  r = vela({"ingestra", "upload", "-c", credentials.string(), "-u", service.url(), "-s", "pending", "-p",
            (bundles / "*.zip").string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // A single file does not use the extra-headers file.
  r = vela({"ingestra", "upload", "-c", credentials.string(), "-u", service.url(), "-s", "sent", "-f",
            (bundles / "one.tar.gz").string(), "-e", extra.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(service.records().size(), 4u);
  EXPECT_EQ(service.records().back().body["record"]["headers"].size(), 1u);
  EXPECT_EQ(service.bad_signatures(), 0);
}

TEST_F(IngestraE2E, TestPutRecordReportsButDoesNotFailOnRejection) {
  const auto vectors = ecdsa_vectors();
  const std::string ecdsa_v1_pem = vectors[0]["private_key_pem"];  // version 1, python3-ecdsa's form
  const std::string ecdsa_v0_pem = vectors[1]["private_key_pem"];
  service.add_ecdsa_key("AKID-EC", ecdsa_v0_pem);
  std::string one_line;
  for (char c : ecdsa_v1_pem) one_line += c == '\n' ? std::string("\\n") : std::string(1, c);
  // A PEM spread over indented continuation lines is read as one value.
  std::string indented = ecdsa_v0_pem;
  for (size_t pos = 0; (pos = indented.find('\n', pos)) != std::string::npos && pos + 1 < indented.size(); pos += 2)
    indented.insert(pos + 1, "  ");

  const auto ecdsa_one_line = dir.write("ec1", credential_file_text("AKID-EC", one_line, "default",
                                                                    "VELA_ACCESS_SECRET_KEY_ALGO = ecdsa-p256\n"));
  const auto ecdsa_indented = dir.write("ec2", credential_file_text("AKID-EC", indented, "ingestra",
                                                                    "pelion_access_secret_key_algo = ECDSA\n"));
  const auto rejected = dir.write("rejected", credential_file_text("rejected", kEdSeed));

  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string method;
    bool rejected;
  };
  const std::vector<Case> cases = {
      {"ed25519", {credentials.string()}, "ed25519v1", false},
      {"ecdsa one line", {ecdsa_one_line.string()}, "ecdsav1", false},
      {"ecdsa indented", {ecdsa_indented.string()}, "ecdsav1", false},
      {"rejected key id", {rejected.string()}, "ed25519v1", true},
      {"second file wins", {rejected.string(), credentials.string()}, "ed25519v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"ingestra", "test-put-record", "-u", service.url()};
    for (const auto& f : c.files) {
      args.push_back("-c");
      args.push_back(f);
    }
    auto r = vela(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(contains(r.out, "Exception when calling Ingestra API -> test_put_record: (401)"), c.rejected) << r.out;
    const auto rec = service.records().back();
    EXPECT_EQ(rec.path, "/ingestra/testPutRecord");
    EXPECT_EQ(rec.auth_method, c.method);
    EXPECT_EQ(rec.body, nlohmann::json::object());
    expect_no_secret(r, c.method == "ecdsav1" ? std::string("MIG") + ecdsa_v0_pem.substr(31, 40) : kEdSeed);
  }
  EXPECT_EQ(service.bad_signatures(), 0);
}

TEST_F(IngestraE2E, BadInputEndsWithOneClearMessage) {
  ClosingListener hangs_up;
  const auto no_section = dir.write("no-section", credential_file_text(kEdKeyId, kEdSeed, "other"));
  const auto no_key = dir.write("no-key", "[default]\nvela_access_key_id = AKID\n");
  const auto no_id = dir.write("no-id", "[default]\nvela_private_key = " + kEdSeed + "\n");
  const std::string short_seed = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQ==";  // 31 bytes
  const auto bad_seed = dir.write("bad-seed", credential_file_text(kEdKeyId, short_seed));
  const auto bad_pem = dir.write("bad-pem", credential_file_text(kEdKeyId, "-----BEGIN PRIVATE KEY-----\\nQUJD\\n-----END PRIVATE KEY-----",
                                                                "default", "vela_access_secret_key_algo = ecdsa\n"));
  const auto stray_line = dir.write("stray", "[default]\nvela_access_key_id = A\nMIGHAgEBMBMGByqGSM49AgEGCCqGSM49\n");
  struct Case {
    std::string name;
    std::string credential_file;
    std::string url;
    std::string stderr_text;  // the API error line goes to standard output instead
  };
  const testkit::ClosedPort closed_port;
  const std::string closed_port_url = closed_port.url("https");
  const std::vector<Case> cases = {
      {"no usable section", no_section.string(), service.url(),
       "No section [default] or [ingestra] in credential file(s): " + no_section.string()},
      {"no private key", no_key.string(), service.url(), "No private key (vela_private_key) in section [default]"},
      {"no access key id", no_id.string(), service.url(), "No access key id (vela_access_key_id) in section [default]"},
      {"seed of 31 bytes", bad_seed.string(), service.url(), "Failed to import private key from: 'ed25519v1'."},
      {"PEM that is no key", bad_pem.string(), service.url(), "Failed to import private key from: 'ecdsav1'."},
      {"stray line in the file", stray_line.string(), service.url(),
       "line 3: line is neither a [section], a key = value pair nor a continuation"},
      // A hang-up during the TLS handshake is a TLS failure: the API error line, on standard output.
      {"service hangs up", credentials.string(), "https://127.0.0.1:" + std::to_string(hangs_up.port()),
       "Exception when calling Ingestra API -> put_record: (0)\nReason: TlsError\n"},
      {"nothing listens", credentials.string(), closed_port_url, "Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = vela({"ingestra", "put-record", "-c", c.credential_file, "-u", c.url, "-s", "sent", "-v", "x"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    if (c.stderr_text.starts_with("Exception when calling")) {
      EXPECT_TRUE(r.err.empty()) << r.err;
      EXPECT_TRUE(contains(r.out, c.stderr_text)) << r.out;
    } else {
      EXPECT_EQ(testkit::lines(r.err).size(), 1u) << r.err;
      EXPECT_TRUE(contains(r.err, c.stderr_text)) << r.err;
    }
    expect_no_secret(r, kEdSeed);
    expect_no_secret(r, short_seed);
    expect_no_secret(r, "MIGHAgEBMBMGByqGSM49");
  }
  EXPECT_TRUE(service.records().empty());
}

TEST_F(IngestraE2E, OrbisUploadIsNotOffered) {
  const auto file = dir.write("bundle.tar.gz", "x");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"orbis", "upload", "-f", file.string()},
        std::vector<std::string>{"orbis", "upload", "-p", (dir / "*.gz").string()}}) {
    auto r = vela(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "ORBIS operations are not supported yet.\n");
    EXPECT_TRUE(contains(log_file(), " - ERROR - MainThread - ORBIS operations are not supported yet."));
  }
  auto r = vela({"orbis", "upload"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(contains(r.err, "Illegal usage: at least on of these options are required: `file`,`paths`")) << r.err;
}

}  // namespace
}  // namespace ingestra_test
