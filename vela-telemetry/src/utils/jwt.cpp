/*
 * Signs RS256 JSON Web Tokens with an RSA private key read from DER bytes, and extracts DER bytes
 * from PEM text. The decoded key sits in a struct defined only in this file and is reached through
 * key_. The constructor decodes the key once. sign_jwt then encodes the header and claims, joins
 * them and signs that exact text with PKCS#1 v1.5 over SHA-256.
 */
#include "utils/jwt.hpp"

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "utils/base64.hpp"
#include "utils/json_writer.hpp"

namespace vela::utils {

struct RsaSigningKey::Key {
  CryptoPP::RSA::PrivateKey rsa;
};

std::optional<std::string> pem_block(std::string_view pem, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const auto b = pem.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  // The END marker is searched for from the BEGIN position on, so an END line that appears earlier
  // in the text is never paired with it. Only the first matching block is used.
  const auto e = pem.find(end, b);
  if (e == std::string_view::npos) return std::nullopt;
  return base64_decode_skipping_others(pem.substr(b + begin.size(), e - b - begin.size()));
}

RsaSigningKey::RsaSigningKey(std::string_view der, Encoding encoding) : key_(std::make_unique<Key>()) {
  try {
    CryptoPP::StringSource src(reinterpret_cast<const CryptoPP::byte*>(der.data()), der.size(), true);
    // pkcs8 reads a full PrivateKeyInfo through Load, while pkcs1 reads the bare RSAPrivateKey
    // structure. Any Crypto++ failure becomes a KeyError with fixed text, so the message never
    // carries key bytes.
    if (encoding == Encoding::pkcs8) key_->rsa.Load(src);
    else key_->rsa.BERDecodePrivateKey(src, false, der.size());
  } catch (const CryptoPP::Exception&) {
    throw KeyError("not a valid RSA key");
  }
}

RsaSigningKey::~RsaSigningKey() = default;
RsaSigningKey::RsaSigningKey(RsaSigningKey&&) noexcept = default;
RsaSigningKey& RsaSigningKey::operator=(RsaSigningKey&&) noexcept = default;

std::string RsaSigningKey::sign_jwt(const nlohmann::json& header, const nlohmann::json& claims) const {
  // Header and claims are each dumped in the tight layout and base64url-encoded without '='
  // padding, then joined by '.'. This joined text is both what is signed and the first part of the
  // token.
  const std::string signing_input = base64url_encode(dump_json(nlohmann::ordered_json(header), JsonLayout::tight()), Base64Padding::without) + "." +
                                     base64url_encode(dump_json(nlohmann::ordered_json(claims), JsonLayout::tight()), Base64Padding::without);
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer signer(key_->rsa);
  std::string signature;
  CryptoPP::StringSource(signing_input, true,
                         new CryptoPP::SignerFilter(rng, signer, new CryptoPP::StringSink(signature)));
  // The raw signature bytes get the same unpadded base64url form as the third part.
  return signing_input + "." + base64url_encode(signature, Base64Padding::without);
}

}  // namespace vela::utils
