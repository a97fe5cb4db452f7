/*
 * Checks HTTP basic credentials against the configured user name and password, the password either
 * plain or as a SHA-256 hex digest. parse_basic_authorization splits the header into name and
 * password, and BasicAuth::admits compares each against the configuration through digests of both
 * sides.
 */
#include "nodestatus/reports/basic_auth.hpp"
#include "utils/base64.hpp"

#include <array>

#include <cryptopp/misc.h>
#include <cryptopp/sha.h>

namespace vela::nodestatus {
namespace {

using Digest = std::array<CryptoPP::byte, CryptoPP::SHA256::DIGESTSIZE>;

Digest sha256(std::string_view text) {
  Digest digest{};
  CryptoPP::SHA256().CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(text.data()),
                                     text.size());
  return digest;
}

// Equal texts, in a time that depends on neither text.
bool constant_time_equal(std::string_view a, std::string_view b) {
  const Digest da = sha256(a), db = sha256(b);
  // Both digests are 32 bytes whatever the input lengths, so the byte comparison always covers the
  // same length.
  return CryptoPP::VerifyBufsEqual(da.data(), db.data(), da.size());
}

}  // namespace

std::string encrypt_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (CryptoPP::byte b : sha256(text)) {
    // High nibble first: a byte 0xA7 gives "a7".
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0F]);
  }
  return hex;
}

std::optional<BasicCredentials> parse_basic_authorization(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  constexpr std::string_view scheme = "basic";
  // At least one blank must follow the scheme name and something must come after it: "Basic" alone
  // or "Basicx..." gives none.
  if (value.size() <= scheme.size() || !blank(value[scheme.size()])) return std::nullopt;
  // The scheme name matches in any case, "BASIC" as well as "basic".
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(value[i])) != scheme[i]) return std::nullopt;
  value.remove_prefix(scheme.size());
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  auto decoded = value.empty() ? std::nullopt : utils::base64_decode(value);
  if (!decoded) return std::nullopt;
  // Split at the first colon only, so a password may itself hold colons: "ann:a:b" gives name
  // "ann" and password "a:b".
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool BasicAuth::admits(std::optional<std::string_view> authorization) const {
  if (!enabled()) return true;
  if (!authorization) return false;
  auto credentials = parse_basic_authorization(*authorization);
  if (!credentials) return false;
  const bool user_ok = constant_time_equal(credentials->username, *config_.username);
  // In SHA-256 mode the configured password is a digest, so the presented one is hashed before the
  // comparison.
  const std::string presented = config_.sha256() ? encrypt_string(credentials->password) : credentials->password;
  const bool password_ok = constant_time_equal(presented, *config_.password);
  // Both comparisons run before the results are combined, so the time does not show which of the
  // two failed.
  return user_ok && password_ok;
}

}  // namespace vela::nodestatus
