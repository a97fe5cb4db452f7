#pragma once
// Signed authentication headers for the ingestion service. A signer builds a canonical text from
// the HTTP method, the content type, the current date and the request path, signs it with the
// caller's private key and returns "Content-Type", "x-pelion-date" and "x-pelion-auth".
// The request body is not covered. No part of a private key ever reaches a log line or an error.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/logging.hpp"

namespace vela::utils {

// Header map in insertion order; names are matched exactly unless a rule says otherwise.
using SignerHeaders = std::vector<std::pair<std::string, std::string>>;

// Every signing failure; its text never holds key material.
class SignerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The shared failure message for a key that cannot be used, filled with the method name.
std::string signer_error_message(std::string_view auth_method);

class V1Signer {
 public:
  V1Signer(std::string access_key_id, std::string private_key, std::string auth_method,
           Logger logger, SignerHeaders headers = {});
  virtual ~V1Signer();
  V1Signer(const V1Signer&) = delete;
  V1Signer& operator=(const V1Signer&) = delete;

  // Signs once and returns the header map; a second call fails because the date is already set.
  SignerHeaders add_auth(std::string_view method, std::string_view url_or_path);

  // The canonical text and date of the last add_auth; for tests that verify signatures.
  const std::string& string_to_sign() const { return string_to_sign_; }
  const std::string& auth_method() const { return auth_method_; }
  const SignerHeaders& headers() const { return headers_; }

  // Fixes the clock for add_auth (tests only); by default the current time is used.
  void set_clock_for_test(std::chrono::system_clock::time_point now) { fixed_now_ = now; }

 protected:
  // Canonical text to raw signature bytes.
  virtual std::string _raw_sign_string(const std::string& text);
  const std::string& private_key() const { return private_key_; }
  const Logger& logger() const { return logger_; }

 private:
  std::string access_key_id_;
  std::string private_key_;
  std::string auth_method_;
  Logger logger_;
  SignerHeaders headers_;
  std::string string_to_sign_;
  std::optional<std::chrono::system_clock::time_point> fixed_now_;
};

class Ed25519v1Auth : public V1Signer {
 public:
  static constexpr std::string_view AUTH_METHOD_NAME = "ed25519v1";
  static constexpr std::size_t ED25519_SEED_LENGTH = 32;
  static constexpr std::size_t ED25519_BASE64_SEED_LENGTH = 44;

  Ed25519v1Auth(std::string access_key_id, std::string private_key, Logger logger,
                SignerHeaders headers = {});

 protected:
  std::string _raw_sign_string(const std::string& text) override;
};

class ECDSAv1Auth : public V1Signer {
 public:
  static constexpr std::string_view AUTH_METHOD_NAME = "ecdsav1";

  ECDSAv1Auth(std::string access_key_id, std::string private_key, Logger logger,
              SignerHeaders headers = {});

 protected:
  std::string _raw_sign_string(const std::string& text) override;
};

// Helpers shared with callers and tests.
// RFC 1123 date in GMT: "Tue, 15 Dec 2026 13:14:00 GMT".
std::string rfc1123_date(std::chrono::system_clock::time_point when);
// URL-safe base64 ("-" and "_") with "=" padding.
std::string urlsafe_b64encode(std::string_view bytes);

}  // namespace vela::utils
