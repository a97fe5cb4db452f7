#include "utils/jwt.hpp"

#include <gtest/gtest.h>

#include "testkit/jwt.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace vela::utils {
namespace {

std::string der_of(const std::string& pem_text, const std::string& label) {
  auto der = pem_block(pem_text, label);
  EXPECT_TRUE(der.has_value()) << label;
  return der.value_or("");
}

// Tokens signed from both key encodings verify with openssl against the public key.
TEST(RsaSigningKey, SignsTokensThatOpensslVerifies) {
  testkit::TempDir dir("jwt");
  const auto key = testkit::make_rsa_key(dir.path());
  const auto pkcs1_file = dir / "key.rsa.pem";
  const auto convert = testkit::run({"/usr/bin/openssl", "rsa", "-traditional", "-in", key.private_pem.string(), "-out",
                                     pkcs1_file.string()});
  ASSERT_EQ(convert.exit_code, 0) << convert.err;

  struct Case {
    const char* name;
    std::string der;
    RsaSigningKey::Encoding encoding;
  };
  const Case cases[] = {
      {"PKCS#8", der_of(testkit::read_file(key.private_pem), "PRIVATE KEY"), RsaSigningKey::Encoding::pkcs8},
      {"PKCS#1", der_of(testkit::read_file(pkcs1_file), "RSA PRIVATE KEY"), RsaSigningKey::Encoding::pkcs1},
  };
  const nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "k1"}};
  const nlohmann::json claims = {{"iss", "me@example.test"}, {"aud", "https://token.example.test/"}, {"exp", 1}};
  for (const auto& c : cases) {
    const std::string token = RsaSigningKey(c.der, c.encoding).sign_jwt(header, claims);
    EXPECT_EQ(token.find('='), std::string::npos) << c.name << ": JWT parts carry no padding";
    const auto decoded = testkit::verify_rs256_jwt(token, key.public_pem);
    ASSERT_TRUE(decoded.has_value()) << c.name;
    EXPECT_EQ(nlohmann::json::parse(decoded->header), header) << c.name;
    EXPECT_EQ(nlohmann::json::parse(decoded->claims), claims) << c.name;
  }
}

TEST(RsaSigningKey, UnusableKeysAreKeyErrors) {
  testkit::TempDir dir("jwt-bad");
  const std::string pkcs8 = der_of(testkit::read_file(testkit::make_rsa_key(dir.path()).private_pem), "PRIVATE KEY");
  struct Case {
    const char* name;
    std::string der;
    RsaSigningKey::Encoding encoding;
  };
  const Case cases[] = {
      {"empty", "", RsaSigningKey::Encoding::pkcs8},
      {"not DER", "not a key at all", RsaSigningKey::Encoding::pkcs8},
      {"cut short", pkcs8.substr(0, pkcs8.size() / 2), RsaSigningKey::Encoding::pkcs8},
      {"PKCS#8 read as PKCS#1", pkcs8, RsaSigningKey::Encoding::pkcs1},
  };
  for (const auto& c : cases) EXPECT_THROW(RsaSigningKey(c.der, c.encoding), KeyError) << c.name;
}

TEST(PemBlock, FindsTheBlockOfItsLabelOnly) {
  const std::string text =
      "-----BEGIN RSA PRIVATE KEY-----\nAQID\n-----END RSA PRIVATE KEY-----\n"
      "-----BEGIN CERTIFICATE-----\nBAUG\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(pem_block(text, "RSA PRIVATE KEY"), std::string("\x01\x02\x03"));
  EXPECT_EQ(pem_block(text, "CERTIFICATE"), std::string("\x04\x05\x06"));
  EXPECT_EQ(pem_block(text, "PRIVATE KEY"), std::nullopt);
  EXPECT_EQ(pem_block("-----BEGIN CERTIFICATE-----\nBAUG\n", "CERTIFICATE"), std::nullopt);
}

}  // namespace
}  // namespace vela::utils
