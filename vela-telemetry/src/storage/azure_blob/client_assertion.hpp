#pragma once
// The signed client assertion (RS256 JWT) with which a service principal proves that it holds
// the private key of a registered certificate.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "utils/jwt.hpp"

namespace vela::storage::azure_blob {

// Reads a PEM file holding the certificate and its unencrypted private key (PKCS#8 or PKCS#1,
// in either order). Throws StorageError with a text that holds no key material.
class CertificateKey {
 public:
  explicit CertificateKey(const std::filesystem::path& pem_file);
  ~CertificateKey();
  CertificateKey(const CertificateKey&) = delete;
  CertificateKey& operator=(const CertificateKey&) = delete;

  // base64url SHA-1 thumbprint of the certificate, the "x5t" header member.
  const std::string& thumbprint() const { return thumbprint_; }

  // JWT for the token endpoint `audience`, valid for ten minutes from `now`.
  std::string assertion(const std::string& client_id, const std::string& audience,
                        std::chrono::system_clock::time_point now) const;

 private:
  std::string thumbprint_;
  std::unique_ptr<utils::RsaSigningKey> key_;
};

}  // namespace vela::storage::azure_blob
