#pragma once
// RS256 JSON Web Tokens, as service-account and client-certificate logins send them, and the
// PEM reading their keys need. Error texts never hold key material.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vela::utils {

// A key that cannot be read; callers add which file it came from.
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};


// DER bytes of the first PEM block labelled `label` ("CERTIFICATE", "PRIVATE KEY"), nullopt when
// the text has no such block.
std::optional<std::string> pem_block(std::string_view pem, std::string_view label);

// An RSA private key that signs with RSASSA-PKCS1-v1_5 and SHA-256.
class RsaSigningKey {
 public:
  enum class Encoding { pkcs8, pkcs1 };
  // Throws KeyError when `der` is not an RSA private key in that encoding.
  RsaSigningKey(std::string_view der, Encoding encoding);
  ~RsaSigningKey();
  RsaSigningKey(RsaSigningKey&&) noexcept;
  RsaSigningKey& operator=(RsaSigningKey&&) noexcept;

  // The compact token "header.claims.signature", each part base64url; "alg" is the caller's to set.
  std::string sign_jwt(const nlohmann::json& header, const nlohmann::json& claims) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

}  // namespace vela::utils
