/*
 * Signs HTTP requests for a version-1 authentication scheme. V1Signer::add_auth appends a date
 * header and builds a string to sign from the upper-case method, the content type, that date, the
 * URL path and the auth method name. It hands that string to _raw_sign_string, which each subclass
 * overrides. Ed25519v1Auth signs with a base64 seed, and ECDSAv1Auth decodes a PEM PKCS#8 key,
 * rewrites it as version 0 and returns a DER-encoded SHA-512 ECDSA signature. The auth header then
 * carries base64url of a small JSON credential, a dot, and base64url of that signature.
 */
#include "utils/base64.hpp"
#include "utils/request_signer.hpp"

#include <cryptopp/asn.h>
#include <cryptopp/dsa.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/filters.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/sha.h>
#include <cryptopp/xed25519.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/json_writer.hpp"
#include "utils/text.hpp"

namespace vela::utils {
namespace {

constexpr std::string_view kDateHeader = "x-pelion-date";
constexpr std::string_view kAuthHeader = "x-pelion-auth";
constexpr std::string_view kContentType = "Content-Type";

// Names are compared exactly, so "content-type" does not count as "Content-Type".
bool has_header(const SignerHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

// Path part of a URL or of a bare path: no scheme, no authority, no query, no fragment.
std::string path_of(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    auto path_start = url.find_first_of("/?#");
    url = path_start == std::string_view::npos ? std::string_view{} : url.substr(path_start);
  }
  auto end = url.find_first_of("?#");
  return std::string(url.substr(0, end));
}

bool is_b64_char(unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; }

// PEM armour off: the base64 lines between the BEGIN and END marker lines, decoded.
bool pem_to_der(const std::string& pem, std::string& der) {
  auto begin = pem.find("-----BEGIN ");
  if (begin == std::string::npos) return false;
  // 11 is the length of "-----BEGIN ", so this search finds the dashes that close the BEGIN line's
  // label.
  auto begin_end = pem.find("-----", begin + 11);
  if (begin_end == std::string::npos) return false;
  // The body starts after the newline that ends the BEGIN line; a marker with no newline after it
  // is rejected.
  auto body_start = pem.find('\n', begin_end);
  if (body_start == std::string::npos) return false;
  auto end = pem.find("-----END ", body_start);
  if (end == std::string::npos) return false;
  std::string body = pem.substr(body_start + 1, end - body_start - 1);
  for (char c : body) {
    auto u = static_cast<unsigned char>(c);
    // Anything other than base64 characters, padding and white space rejects the key, for example
    // a PEM header line with a colon.
    if (!is_b64_char(u) && c != '=' && !std::isspace(u)) return false;
  }
  auto decoded = base64_decode_skipping_others(body);
  // An empty decoding counts as failure, so a BEGIN/END pair with no body is rejected.
  if (!decoded || decoded->empty()) return false;
  der = std::move(*decoded);
  return true;
}

// Key files come as PKCS#8 version 0 or as its successor's version 1 (which may add a public key
// after the private key). The EC key loader reads version 0 only, so the structure is rewritten
// as version 0 with the same algorithm and private key. Throws on anything malformed.
std::string pkcs8_as_version0(const std::string& der) {
  using namespace CryptoPP;
  StringSource source(der, true);
  ByteQueue algorithm;
  SecByteBlock private_key;
  {
    BERSequenceDecoder info(source);
    word32 version = 0;
    // The version must be 0 or 1; any other value makes the decoder throw.
    BERDecodeUnsigned<word32>(info, version, INTEGER, 0, 1);
    // The algorithm identifier is copied exactly as encoded, curve parameters included, so it can
    // be written back unchanged.
    DERReencode(info, algorithm);
    BERDecodeOctetString(info, private_key);
    // Whatever follows the private key inside the sequence is dropped.
    info.SkipAll();  // optional attributes and public key
    info.MessageEnd();
  }
  // Bytes after the outer sequence mean the input was more than one key structure.
  if (source.AnyRetrievable()) throw BERDecodeErr("trailing data after the private key");
  std::string out;
  StringSink sink(out);
  {
    DERSequenceEncoder info(sink);
    DEREncodeUnsigned<word32>(info, 0);
    algorithm.TransferTo(info);
    DEREncodeOctetString(info, private_key);
    info.MessageEnd();
  }
  // The private key bytes are zeroed before the function returns; the copy in out is left to the
  // caller.
  private_key.CleanNew(0);
  return out;
}

}  // namespace

std::string signer_error_message(std::string_view auth_method) {
  return fmt::format(
      "Failed to import private key from: '{}'. The private key is corrupted or not in the right "
      "format. The private key was extracted either from 'env' (environment variables), "
      "'shared-credentials-file' (a profile in the shared credential file, by default under "
      "~/.pelion/credentials), or 'auth-config-file' (a file containing the credentials whose "
      "location was supplied on the command line.)",
      auth_method);
}

std::string rfc1123_date(std::chrono::system_clock::time_point when) {
  // tm_wday counts from 0 for Sunday and tm_mon from 0 for January, which is how these tables are
  // indexed.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // gmtime_r gives UTC whatever the local zone is, which matches the GMT suffix.
  gmtime_r(&t, &tm);
  // The layout is fixed: day name, comma, two-digit day, month name, four-digit year, hh:mm:ss and
  // GMT.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Uses the URL-safe alphabet and keeps the = padding.
std::string urlsafe_b64encode(std::string_view bytes) { return base64url_encode(bytes, Base64Padding::with); }

V1Signer::V1Signer(std::string access_key_id, std::string private_key, std::string auth_method,
                   Logger logger, SignerHeaders headers)
    : access_key_id_(std::move(access_key_id)),
      private_key_(std::move(private_key)),
      auth_method_(std::move(auth_method)),
      logger_(std::move(logger)),
      headers_(std::move(headers)) {
  // A request without a header named exactly Content-Type is signed as JSON.
  if (!has_header(headers_, kContentType)) headers_.emplace_back(kContentType, "application/json");
}

V1Signer::~V1Signer() = default;

// Subclasses supply the real signature; calling this on V1Signer itself throws.
std::string V1Signer::_raw_sign_string(const std::string&) {
  throw SignerError("Implement _raw_sign_string");
}

SignerHeaders V1Signer::add_auth(std::string_view method, std::string_view url_or_path) {
  logger_.debug(fmt::format("Calculating signature using {}.", auth_method_));
  logger_.debug(fmt::format("HTTP request method: {}", method));
  const std::string path = path_of(url_or_path);

  // headers_ keeps the headers that were added, so a second add_auth on the same signer throws
  // here.
  if (has_header(headers_, kDateHeader)) throw SignerError("x-pelion-date found in headers!");
  // fixed_now_, when set, replaces the clock, so the date and the signature can be reproduced.
  auto now = fixed_now_.value_or(std::chrono::system_clock::now());
  headers_.emplace_back(kDateHeader, rfc1123_date(now));

  std::vector<std::string> canonical_values;
  // Headers are matched without regard to case. Each match adds a value, and a missing header adds
  // an empty value so that its line is still there.
  for (std::string_view wanted : {std::string_view("content-type"), kDateHeader}) {
    bool found = false;
    for (const auto& [name, value] : headers_) {
      if (to_lower(name) == wanted) {
        canonical_values.push_back(trim(value));
        found = true;
      }
    }
    if (!found) canonical_values.emplace_back();
  }
  std::string text = to_upper(method) + "\n";
  for (std::size_t i = 0; i < canonical_values.size(); ++i) {
    if (i > 0) text += "\n";
    text += canonical_values[i];
  }
  text += "\n" + path + "\n" + auth_method_;
  string_to_sign_ = text;
  logger_.debug("StringToSign:\n" + text);

  const std::string signature = urlsafe_b64encode(_raw_sign_string(text));

  // A caller-supplied auth header is also rejected, but only after signing.
  if (has_header(headers_, kAuthHeader)) throw SignerError("x-pelion-auth found in headers!");
  // ordered_json keeps access_key_id before auth_method, so the encoded credential is the same
  // byte sequence each time.
  nlohmann::ordered_json credential_fields;
  credential_fields["access_key_id"] = access_key_id_;
  credential_fields["auth_method"] = auth_method_;
  const std::string credential = dump_json(credential_fields);
  // The header value is base64url of the JSON credential, a dot, then base64url of the raw
  // signature bytes.
  headers_.emplace_back(kAuthHeader, urlsafe_b64encode(credential) + "." + signature);
  return headers_;
}

Ed25519v1Auth::Ed25519v1Auth(std::string access_key_id, std::string private_key, Logger logger,
                             SignerHeaders headers)
    : V1Signer(std::move(access_key_id), std::move(private_key), std::string(AUTH_METHOD_NAME),
               std::move(logger), std::move(headers)) {}

std::string Ed25519v1Auth::_raw_sign_string(const std::string& text) {
  // Every failure produces the same message naming the auth method, and it is logged at debug
  // level before being thrown.
  auto fail = [&]() -> SignerError {
    const std::string message = signer_error_message(AUTH_METHOD_NAME);
    logger().debug(message);
    return SignerError(message);
  };
  std::string seed;
  // Characters outside the base64 alphabet are skipped. An undecodable key leaves the seed empty,
  // so the length check rejects it.
  if (auto decoded = base64_decode_skipping_others(private_key())) seed = std::move(*decoded);
  if (seed.size() != ED25519_SEED_LENGTH) throw fail();
  try {
    CryptoPP::ed25519Signer signer(reinterpret_cast<const CryptoPP::byte*>(seed.data()));
    std::string signature(signer.MaxSignatureLength(), '\0');
    // Ed25519 signing is deterministic, so no random source is needed.
    auto length = signer.SignMessage(CryptoPP::NullRNG(), reinterpret_cast<const CryptoPP::byte*>(text.data()),
                                     text.size(), reinterpret_cast<CryptoPP::byte*>(signature.data()));
    // The seed copy is wiped once the signature exists.
    std::fill(seed.begin(), seed.end(), '\0');
    signature.resize(length);
    return signature;
  } catch (const CryptoPP::Exception&) {
    throw fail();
  }
}

ECDSAv1Auth::ECDSAv1Auth(std::string access_key_id, std::string private_key, Logger logger,
                         SignerHeaders headers)
    : V1Signer(std::move(access_key_id), std::move(private_key), std::string(AUTH_METHOD_NAME),
               std::move(logger), std::move(headers)) {}

std::string ECDSAv1Auth::_raw_sign_string(const std::string& text) {
  auto fail = [&]() -> SignerError {
    const std::string message = signer_error_message(AUTH_METHOD_NAME);
    logger().debug(message);
    return SignerError(message);
  };
  // One-line credential files carry the PEM line ends as backslash-n.
  std::string pem = private_key();
  // pos += 1 steps past the inserted newline, so "A\\nB" becomes "A\nB" and the scan resumes at B.
  for (std::size_t pos = 0; (pos = pem.find("\\n", pos)) != std::string::npos;) {
    pem.replace(pos, 2, "\n");
    pos += 1;
  }
  std::string der;
  if (!pem_to_der(pem, der)) throw fail();
  using Ecdsa = CryptoPP::ECDSA_RFC6979<CryptoPP::ECP, CryptoPP::SHA512>;
  try {
    Ecdsa::PrivateKey key;
    // Version 1 keys are rewritten to version 0 here because the loader reads only version 0.
    std::string normalized = pkcs8_as_version0(der);
    CryptoPP::ByteQueue queue;
    queue.Put(reinterpret_cast<const CryptoPP::byte*>(normalized.data()), normalized.size());
    // The normalized copy is wiped once its bytes are in the queue.
    std::fill(normalized.begin(), normalized.end(), '\0');
    queue.MessageEnd();
    key.Load(queue);  // strict PKCS#8 PrivateKeyInfo wrapping an RFC 5915 EC key
    // Bytes left after the key mean the input held more than the one structure, and it is
    // rejected.
    if (queue.AnyRetrievable()) throw fail();
    Ecdsa::Signer signer(key);
    std::string p1363(signer.MaxSignatureLength(), '\0');
    // RFC 6979 nonces need no randomness.
    auto length = signer.SignMessage(CryptoPP::NullRNG(), reinterpret_cast<const CryptoPP::byte*>(text.data()),
                                     text.size(), reinterpret_cast<CryptoPP::byte*>(p1363.data()));
    // A P1363 signature is r and s side by side. DER adds sequence and integer headers, plus a
    // leading zero byte for an integer whose high bit is set, and the 16 spare bytes leave room
    // for these.
    std::string der_signature(length + 16, '\0');
    auto der_length = CryptoPP::DSAConvertSignatureFormat(
        reinterpret_cast<CryptoPP::byte*>(der_signature.data()), der_signature.size(),
        CryptoPP::DSA_DER, reinterpret_cast<const CryptoPP::byte*>(p1363.data()), length,
        CryptoPP::DSA_P1363);
    // The buffer is trimmed to the length the conversion actually wrote.
    der_signature.resize(der_length);
    // The decoded key and the PEM copy are wiped before returning.
    std::fill(der.begin(), der.end(), '\0');
    std::fill(pem.begin(), pem.end(), '\0');
    return der_signature;
  } catch (const CryptoPP::Exception&) {
    throw fail();
  }
}

}  // namespace vela::utils
