#include "storage/azure_blob/client_assertion.hpp"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "storage/upload_targets.hpp"
#include "utils/base64.hpp"
#include "utils/text_file.hpp"

namespace vela::storage::azure_blob {

namespace {

std::string random_hex(std::size_t bytes) {
  CryptoPP::AutoSeededRandomPool rng;
  std::string raw(bytes, '\0');
  rng.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(raw.data()), raw.size());
  std::string out;
  CryptoPP::StringSource(raw, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), false));
  return out;
}

}  // namespace

CertificateKey::CertificateKey(const std::filesystem::path& pem_file) {
  std::string pem;
  try {
    pem = utils::read_text_file(pem_file, "client certificate file");
  } catch (const utils::TextFileError& e) {
    throw StorageError(e.what());
  }

  const std::string cert = utils::pem_block(pem, "CERTIFICATE").value_or("");
  if (cert.empty())
    throw StorageError("The client certificate file " + pem_file.string() +
                       " holds no PEM certificate");
  if (pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos)
    throw StorageError("The private key in " + pem_file.string() +
                       " is encrypted; an unencrypted PEM key is required");
  try {
    if (auto der = utils::pem_block(pem, "PRIVATE KEY"); der && !der->empty()) {
      key_ = std::make_unique<utils::RsaSigningKey>(*der, utils::RsaSigningKey::Encoding::pkcs8);
    } else if (auto rsa_der = utils::pem_block(pem, "RSA PRIVATE KEY"); rsa_der && !rsa_der->empty()) {
      key_ = std::make_unique<utils::RsaSigningKey>(*rsa_der, utils::RsaSigningKey::Encoding::pkcs1);
    } else {
      throw StorageError("The client certificate file " + pem_file.string() +
                         " holds no PEM private key");
    }
  } catch (const utils::KeyError&) {
    throw StorageError("The private key in " + pem_file.string() + " is not a valid RSA key");
  }

  std::string digest;
  CryptoPP::SHA1 sha1;
  CryptoPP::StringSource(cert, true,
                         new CryptoPP::HashFilter(sha1, new CryptoPP::StringSink(digest)));
  thumbprint_ = utils::base64url_encode(digest, utils::Base64Padding::without);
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
  return key_->sign_jwt(header, claims);
}

}  // namespace vela::storage::azure_blob
