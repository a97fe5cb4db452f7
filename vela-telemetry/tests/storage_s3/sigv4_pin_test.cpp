// Pins the signature check of the S3 double to signatures made by an independent implementation
// (data/make_sigv4_fixture.py), so the double cannot share a signing mistake with the client.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "sigv4_check.hpp"

namespace {

TEST(SigV4Pin, RecomputesEveryReferenceSignature) {
  std::ifstream in(std::string(VELA_TEST_DATA_DIR) + "/sigv4_botocore.json");
  ASSERT_TRUE(in) << "fixture missing";
  const auto cases = nlohmann::json::parse(in);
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
      if (h[0] == "X-Amz-Date") amz_date = h[1];
      if (h[0] == "X-Amz-Content-SHA256") payload_hash = h[1];
    }
    const std::string canonical = s3fake::canonical_request(request, c["signed_headers"], payload_hash);
    EXPECT_EQ(s3fake::signature(c["secret_key"], amz_date, c["region"], "s3", canonical), c["signature"])
        << c["name"] << "\n" << canonical;
  }
}

}  // namespace
