#pragma once
// RS256 keys and JSON Web Tokens for token-endpoint doubles. Keys are made and signatures checked
// by the openssl program, independently of the signing code under test.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testkit {

struct RsaKeyFiles {
  std::filesystem::path private_pem;  // PKCS#8 "BEGIN PRIVATE KEY"
  std::filesystem::path public_pem;   // "BEGIN PUBLIC KEY"
};

// A fresh 2048-bit RSA key pair written to `dir` as <name>.pem and <name>.pub.pem.
RsaKeyFiles make_rsa_key(const std::filesystem::path& dir, const std::string& name = "key");

// A self-signed certificate of the key, written to `cert_pem`.
void make_self_signed_certificate(const RsaKeyFiles& key, const std::filesystem::path& cert_pem);

// base64url SHA-1 fingerprint of a PEM certificate (the "x5t" of a JWT header).
std::string certificate_x5t(const std::filesystem::path& cert_pem);

std::string base64url_decode(std::string_view text);

struct DecodedJwt {
  std::string header;  // JSON text
  std::string claims;  // JSON text
};

// Splits a compact JWT and checks its RS256 signature against the public key with openssl.
// nullopt when the token is malformed or the signature does not verify.
std::optional<DecodedJwt> verify_rs256_jwt(const std::string& jwt, const std::filesystem::path& public_pem);

}  // namespace testkit
