// The signer against independent references: RFC 8032 vectors for Ed25519 and python3-ecdsa's
// deterministic SHA-512 signatures (data/ecdsa_vectors.json, made by data/gen_ecdsa_vectors.py).
#include "utils/request_signer.hpp"

#include <gtest/gtest.h>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testkit/process.hpp"

namespace {

using vela::utils::ECDSAv1Auth;
using vela::utils::Ed25519v1Auth;
using vela::utils::Logger;
using vela::utils::SignerError;

std::string unhex(const std::string& hex) {
  std::string out;
  CryptoPP::StringSource s(hex, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(out)));
  return out;
}

std::string tohex(const std::string& bytes) {
  std::string out;
  CryptoPP::StringSource s(bytes, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), false));
  return out;
}

std::string b64(const std::string& bytes) {
  std::string out;
  CryptoPP::StringSource s(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
  return out;
}

std::string urlsafe_b64decode(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  std::string out;
  CryptoPP::StringSource s(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
  return out;
}

// Reaches the raw signing step, so arbitrary byte strings can be signed.
template <class Signer>
struct RawSigner : Signer {
  using Signer::Signer;
  std::string sign(const std::string& bytes) { return this->_raw_sign_string(bytes); }
};

const Logger kLogger("ingestra.put_record");

TEST(RequestSigner, Ed25519MatchesRfc8032Vectors) {
  struct Case { const char* seed_hex; const char* message_hex; const char* signature_hex; };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
  for (const auto& c : cases) {
    RawSigner<Ed25519v1Auth> signer("AKID", b64(unhex(c.seed_hex)), kLogger);
    EXPECT_EQ(tohex(signer.sign(unhex(c.message_hex))), c.signature_hex) << c.seed_hex;
  }
}

TEST(RequestSigner, EcdsaMatchesPythonEcdsaDeterministicSignatures) {
  std::ifstream in(std::string(VELA_TEST_DATA_DIR) + "/ecdsa_vectors.json");
  auto vectors = nlohmann::json::parse(in);
  ASSERT_GE(vectors.size(), 8u);
  for (const auto& v : vectors) {
    const std::string pem = v["private_key_pem"];
    const std::string message = v["message"];
    RawSigner<ECDSAv1Auth> signer("AKID", pem, kLogger);
    EXPECT_EQ(tohex(signer.sign(message)), v["signature_der_hex"]) << v["curve"];

    // The one-line form of a credential file: line ends written as backslash-n.
    std::string one_line;
    for (char c : pem) one_line += c == '\n' ? std::string("\\n") : std::string(1, c);
    RawSigner<ECDSAv1Auth> one_line_signer("AKID", one_line, kLogger);
    EXPECT_EQ(tohex(one_line_signer.sign(message)), v["signature_der_hex"]) << v["curve"];
  }
}

TEST(RequestSigner, AddAuthBuildsCanonicalTextAndHeaders) {
  const std::string seed = b64(unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  // 2026-12-15 13:14:05 UTC
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797340445));
  struct Case { std::string key_id; std::string path; std::string expected_json; };
  const Case cases[] = {
      {"AKID123", "/ingestra/testPutRecord",
       R"({"access_key_id": "AKID123", "auth_method": "ed25519v1"})"},
      {"k\xc3\xa9y\"", "https://ingest.example.test:8443/ingestra/putRecord?x=1#frag",
       R"({"access_key_id": "k\u00e9y\"", "auth_method": "ed25519v1"})"},
  };
  for (const auto& c : cases) {
    Ed25519v1Auth signer(c.key_id, seed, kLogger);
    signer.set_clock_for_test(when);
    auto headers = signer.add_auth("post", c.path);
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"x-pelion-date", "Tue, 15 Dec 2026 13:14:05 GMT"}));
    EXPECT_EQ(headers[2].first, "x-pelion-auth");
    const std::string path = c.path.starts_with("/") ? c.path : "/ingestra/putRecord";
    const std::string text = "POST\napplication/json\nTue, 15 Dec 2026 13:14:05 GMT\n" + path + "\ned25519v1";
    EXPECT_EQ(signer.string_to_sign(), text);

    const std::string& auth = headers[2].second;
    auto dot = auth.find('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_EQ(urlsafe_b64decode(auth.substr(0, dot)), c.expected_json);
    const std::string signature = auth.substr(dot + 1);
    EXPECT_EQ(signature.size(), 88u);
    EXPECT_TRUE(signature.ends_with("=="));
    EXPECT_EQ(signature.find_first_of("+/"), std::string::npos);
    // Same bytes as signing the canonical text directly.
    RawSigner<Ed25519v1Auth> raw(c.key_id, seed, kLogger);
    EXPECT_EQ(urlsafe_b64decode(signature), raw.sign(text));
  }
}

TEST(RequestSigner, CanonicalHeadersFollowGivenHeaders) {
  const std::string seed = b64(std::string(32, '\x01'));
  Ed25519v1Auth signer("id", seed, kLogger, {{"content-type", "  text/plain  "}, {"X-Other", "v"}});
  signer.set_clock_for_test(std::chrono::system_clock::time_point(std::chrono::seconds(0)));
  auto headers = signer.add_auth("GET", "/p");
  // A lower-case content-type counts for the canonical text, yet the exact name is still added.
  EXPECT_EQ(signer.string_to_sign(),
            "GET\ntext/plain\napplication/json\nThu, 01 Jan 1970 00:00:00 GMT\n/p\ned25519v1");
  EXPECT_EQ(headers.size(), 5u);
}

TEST(RequestSigner, SecondSignatureOnOneSignerFails) {
  const std::string seed = b64(std::string(32, '\x02'));
  Ed25519v1Auth signer("id", seed, kLogger);
  signer.add_auth("POST", "/ingestra/putRecord");
  try {
    signer.add_auth("POST", "/ingestra/putRecord");
    FAIL() << "second add_auth succeeded";
  } catch (const SignerError& e) {
    EXPECT_STREQ(e.what(), "x-pelion-date found in headers!");
  }
  Ed25519v1Auth preset("id", seed, kLogger, {{"x-pelion-auth", "x"}});
  try {
    preset.add_auth("POST", "/ingestra/putRecord");
    FAIL() << "preset auth header accepted";
  } catch (const SignerError& e) {
    EXPECT_STREQ(e.what(), "x-pelion-auth found in headers!");
  }
}

TEST(RequestSigner, TwoSignersAreIndependent) {
  const std::string seed = b64(std::string(32, '\x03'));
  Ed25519v1Auth first("one", seed, kLogger);
  Ed25519v1Auth second("two", seed, kLogger);
  auto a = first.add_auth("POST", "/a");
  auto b = second.add_auth("POST", "/b");
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_NE(a[2].second, b[2].second);
}

TEST(RequestSigner, UnusableKeysFailWithSharedMessageAndNoKeyMaterial) {
  std::ifstream in(std::string(VELA_TEST_DATA_DIR) + "/ecdsa_vectors.json");
  const std::string good_pem = nlohmann::json::parse(in)[0]["private_key_pem"];
  std::string truncated_pem = good_pem;
  truncated_pem.erase(60, 20);
  struct Case { std::string kind; std::string key; };
  const Case cases[] = {
      {"ed25519v1", b64(std::string(31, 'A'))},
      {"ed25519v1", b64(std::string(33, 'B'))},
      {"ed25519v1", "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE"},  // 32 bytes, padding missing
      {"ed25519v1", ""},
      {"ecdsav1", "not a pem key at all"},
      {"ecdsav1", "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n"},
      {"ecdsav1", truncated_pem},
      {"ecdsav1", b64(std::string(32, 'C'))},
  };
  for (const auto& c : cases) {
    std::unique_ptr<vela::utils::V1Signer> signer;
    if (c.kind == "ed25519v1") signer = std::make_unique<Ed25519v1Auth>("id", c.key, kLogger);
    else signer = std::make_unique<ECDSAv1Auth>("id", c.key, kLogger);
    try {
      signer->add_auth("POST", "/ingestra/putRecord");
      ADD_FAILURE() << "key accepted: " << c.kind;
    } catch (const SignerError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what, vela::utils::signer_error_message(c.kind));
      EXPECT_NE(what.find("Failed to import private key from: '" + c.kind + "'."), std::string::npos);
      if (c.key.size() > 8) {
        EXPECT_EQ(what.find(c.key.substr(0, 8)), std::string::npos);
      }
    }
  }
}

}  // namespace
