// Pins the signature check of the S3 double to signatures made by an independent implementation
// (data/make_sigv4_fixture.py), so the double cannot share a signing mistake with the client.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "sigv4_check.hpp"

namespace {

// Every fixture case is rebuilt as a ReceivedRequest, its canonical request is computed, and the
// resulting signature must equal the reference one.
TEST(SigV4Pin, RecomputesEveryReferenceSignature) {
  std::ifstream in(std::string(VELA_TEST_DATA_DIR) + "/sigv4_botocore.json");
  ASSERT_TRUE(in) << "fixture missing";
  const auto cases = nlohmann::json::parse(in);
  // Requiring at least five cases makes an empty or truncated fixture fail instead of passing
  // vacuously.
  ASSERT_GE(cases.size(), 5u);
  for (const auto& c : cases) {
    s3fake::ReceivedRequest request;
    request.method = c["method"];
    request.raw_path = c["path"];
    request.raw_query = c["query"];
    request.body = c["body"];
    std::string amz_date, payload_hash;
    for (const auto& h : c["headers"]) {
      request.headers.emplace_back(h[0], h[1]);
      // The date and payload hash are picked up only under these exact spellings. Any other
      // spelling leaves them empty, and the signature comparison then fails.
      if (h[0] == "X-Amz-Date") amz_date = h[1];
      if (h[0] == "X-Amz-Content-SHA256") payload_hash = h[1];
    }
    // The canonical request is printed on failure, so a mismatch can be read line by line.
    const std::string canonical = s3fake::canonical_request(request, c["signed_headers"], payload_hash);
    EXPECT_EQ(s3fake::signature(c["secret_key"], amz_date, c["region"], "s3", canonical), c["signature"])
        << c["name"] << "\n" << canonical;
    // The reference signs only headers it sends, and never "expect", even when it sends one.
    std::istringstream names(c["signed_headers"].get<std::string>());
    for (std::string name; std::getline(names, name, ';');) {
      EXPECT_TRUE(s3fake::header(request.headers, name)) << c["name"] << ": " << name;
      EXPECT_NE(name, "expect") << c["name"];
    }
  }
}

// The double's check, as strict endpoints make it: a signed header must have arrived, with the
// value that was signed.
TEST(SigV4Pin, RefusesSignedHeadersThatAreAbsentOrChanged) {
  // Seventeen bytes hold the 16-character date plus the terminating NUL.
  char now[17];
  const std::time_t t = std::time(nullptr);
  std::strftime(now, sizeof now, "%Y%m%dT%H%M%SZ", std::gmtime(&t));
  const std::string amz_date = now;
  const std::vector<s3fake::KnownKey> keys = {{"AKID", "secret", ""}};
  // Authorization is appended after signing, so it never enters the canonical request it
  // authenticates.
  auto signed_request = [&](const std::string& signed_headers) {
    s3fake::ReceivedRequest request{"PUT", "/b/k", "", {}, "data", std::nullopt};
    request.headers = {{"Host", "127.0.0.1:9000"},
                       {"X-Amz-Date", amz_date},
                       {"X-Amz-Content-SHA256", s3fake::sha256_hex("data")},
                       {"Content-Type", "application/octet-stream"}};
    const std::string signature =
        s3fake::signature("secret", amz_date, "us-east-1", "s3",
                          s3fake::canonical_request(request, signed_headers, s3fake::sha256_hex("data")));
    request.headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=AKID/" + amz_date.substr(0, 8) +
                                                      "/us-east-1/s3/aws4_request, SignedHeaders=" + signed_headers +
                                                      ", Signature=" + signature);
    return request;
  };
  struct Case {
    std::string name;
    std::string signed_headers;
    std::string changed_header;  // given another value after signing
    std::string code;            // empty: accepted
  };
  // "expect" is listed but never sent, so the presence check refuses it with AccessDenied before
  // any signature is computed. A Content-Type changed after signing gets as far as the signature
  // check and fails with SignatureDoesNotMatch.
  const std::vector<Case> cases = {
      {"as signed", "content-type;host;x-amz-content-sha256;x-amz-date", "", ""},
      {"signed but never sent", "content-type;expect;host;x-amz-content-sha256;x-amz-date", "", "AccessDenied"},
      {"value changed on the way", "content-type;host;x-amz-content-sha256;x-amz-date", "Content-Type",
       "SignatureDoesNotMatch"},
  };
  for (const auto& c : cases) {
    auto request = signed_request(c.signed_headers);
    // Headers are matched by exact name. An empty changed_header alters nothing because no header
    // has an empty name.
    for (auto& [name, value] : request.headers)
      if (name == c.changed_header) value = "text/plain";
    const auto verdict = s3fake::verify(request, keys, "us-east-1");
    // A case passes only when acceptance matches an empty expected code.
    EXPECT_EQ(verdict.ok, c.code.empty()) << c.name << ": " << verdict.message;
    EXPECT_EQ(verdict.code, c.code) << c.name;
  }
}

}  // namespace
