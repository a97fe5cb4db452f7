#include "storage/azure_blob/client_assertion.hpp"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "storage/upload_targets.hpp"

namespace vela::storage::azure_blob {

struct CertificateKey::Key {
  CryptoPP::RSA::PrivateKey rsa;
};

namespace {

std::string b64url(const std::string& bytes) {
  std::string out;
  CryptoPP::StringSource(bytes, true,
                         new CryptoPP::Base64URLEncoder(new CryptoPP::StringSink(out), false));
  return out;
}

// DER bytes of the first PEM block labelled `label`, empty when there is none.
std::string pem_block(const std::string& pem, const std::string& label) {
  const std::string begin = "-----BEGIN " + label + "-----";
  const std::string end = "-----END " + label + "-----";
  const auto b = pem.find(begin);
  if (b == std::string::npos) return {};
  const auto e = pem.find(end, b);
  if (e == std::string::npos) return {};
  const std::string body = pem.substr(b + begin.size(), e - b - begin.size());
  std::string der;
  CryptoPP::StringSource(body, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(der)));
  return der;
}

std::string random_hex(std::size_t bytes) {
  CryptoPP::AutoSeededRandomPool rng;
  std::string raw(bytes, '\0');
  rng.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(raw.data()), raw.size());
  std::string out;
  CryptoPP::StringSource(raw, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), false));
  return out;
}

}  // namespace

CertificateKey::CertificateKey(const std::filesystem::path& pem_file) : key_(std::make_unique<Key>()) {
  std::ifstream in(pem_file, std::ios::binary);
  if (!in) throw StorageError("Cannot read the client certificate file " + pem_file.string());
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();

  const std::string cert = pem_block(pem, "CERTIFICATE");
  if (cert.empty())
    throw StorageError("The client certificate file " + pem_file.string() +
                       " holds no PEM certificate");
  if (pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos)
    throw StorageError("The private key in " + pem_file.string() +
                       " is encrypted; an unencrypted PEM key is required");
  try {
    if (std::string der = pem_block(pem, "PRIVATE KEY"); !der.empty()) {
      CryptoPP::StringSource src(der, true);
      key_->rsa.Load(src);
    } else if (std::string rsa_der = pem_block(pem, "RSA PRIVATE KEY"); !rsa_der.empty()) {
      CryptoPP::StringSource src(rsa_der, true);
      key_->rsa.BERDecodePrivateKey(src, false, rsa_der.size());
    } else {
      throw StorageError("The client certificate file " + pem_file.string() +
                         " holds no PEM private key");
    }
  } catch (const CryptoPP::Exception&) {
    throw StorageError("The private key in " + pem_file.string() + " is not a valid RSA key");
  }

  std::string digest;
  CryptoPP::SHA1 sha1;
  CryptoPP::StringSource(cert, true,
                         new CryptoPP::HashFilter(sha1, new CryptoPP::StringSink(digest)));
  thumbprint_ = b64url(digest);
}

CertificateKey::~CertificateKey() = default;

std::string CertificateKey::assertion(const std::string& client_id, const std::string& audience,
                                      std::chrono::system_clock::time_point now) const {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"x5t", thumbprint_}};
  const nlohmann::json claims = {{"aud", audience}, {"iss", client_id},     {"sub", client_id},
                                 {"jti", random_hex(16)}, {"nbf", seconds}, {"iat", seconds},
                                 {"exp", seconds + 600}};
  const std::string signing_input = b64url(header.dump()) + "." + b64url(claims.dump());

  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer signer(key_->rsa);
  std::string signature;
  CryptoPP::StringSource(signing_input, true,
                         new CryptoPP::SignerFilter(rng, signer, new CryptoPP::StringSink(signature)));
  return signing_input + "." + b64url(signature);
}

}  // namespace vela::storage::azure_blob
