/*
 * Checks AWS Signature Version 4 on requests the S3 double receives, with Crypto++ providing
 * SHA-256 and HMAC. verify parses the Authorization header and checks, in a fixed order, the
 * credential scope, region, known key, date and clock skew, signed-header presence, session token
 * and payload hash. It then rebuilds the canonical request with canonical_request, signs it with
 * signature and compares the result. The first check that fails decides the returned Verdict's
 * HTTP status and S3 error code.
 */
#include "sigv4_check.hpp"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <sstream>

namespace s3fake {

namespace {

// Lowers ASCII letters only; the cast to unsigned char keeps bytes above 127 valid input for
// tolower.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns the raw 32-byte MAC, not hex, because signature chains these raw bytes as the next key.
std::string hmac(const std::string& key, const std::string& data) {
  CryptoPP::HMAC<CryptoPP::SHA256> mac(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size());
  std::string out;
  CryptoPP::StringSource(data, true, new CryptoPP::HashFilter(mac, new CryptoPP::StringSink(out)));
  return out;
}

std::string hex(const std::string& bytes) {
  std::string out;
  // The false argument makes HexEncoder emit lowercase digits, the form the signature comparison
  // expects.
  CryptoPP::StringSource(bytes, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), false));
  return out;
}

std::string decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' is decoded only when two hex digits follow it. Malformed escapes such as "%4" at the
    // end or "%zz" pass through unchanged.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string encode(const std::string& s, bool keep_slash) {
  std::ostringstream out;
  for (unsigned char c : s) {
    // Unreserved characters are kept and every other byte becomes an uppercase %XX, so a space
    // becomes %20 and '+' becomes %2B. A slash survives only when keep_slash is set, which is the
    // case for the path.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out << c;
    } else {
      static const char* digits = "0123456789ABCDEF";
      out << '%' << digits[c >> 4] << digits[c & 15];
    }
  }
  return out.str();
}

// Drops leading and trailing spaces and tabs and shrinks each inner run to one space, so "  a \t b
// " becomes "a b". A pending space is written only once a later non-blank character shows up.
std::string collapse(const std::string& value) {
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

Verdict refuse(int status, std::string code, std::string message) {
  Verdict v;
  v.status = status;
  v.code = std::move(code);
  v.message = std::move(message);
  return v;
}

}  // namespace

// Compares names case-insensitively and returns the first match; later duplicates are ignored.
std::optional<std::string> header(const HeaderList& headers, const std::string& name) {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

std::string sha256_hex(const std::string& data) {
  CryptoPP::SHA256 hash;
  std::string digest;
  CryptoPP::StringSource(data, true, new CryptoPP::HashFilter(hash, new CryptoPP::StringSink(digest)));
  return hex(digest);
}

std::string canonical_request(const ReceivedRequest& request, const std::string& signed_headers,
                              const std::string& payload_hash) {
  // S3 signs the key as it names the object: decoded once, then encoded again.
  const std::string uri = encode(decode(request.raw_path), true);

  std::vector<std::pair<std::string, std::string>> params;
  // Each query name and value is decoded and then encoded again, so "a%2fb" and "a/b" both become
  // "a%2Fb". A parameter without '=' gets an empty value.
  if (!request.raw_query.empty()) {
    for (const auto& pair : split(request.raw_query, '&')) {
      const auto eq = pair.find('=');
      const std::string name = decode(pair.substr(0, eq));
      const std::string value = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
      params.emplace_back(encode(name, false), encode(value, false));
    }
  }
  // Sorts on the encoded pairs, by name and then by value, in byte order.
  std::sort(params.begin(), params.end());
  std::string query;
  for (const auto& [name, value] : params) query += (query.empty() ? "" : "&") + name + "=" + value;

  std::string headers;
  // Names from signed_headers are compared with lower-cased received names, so the list must
  // already be lower case. Repeated headers are joined with commas in the order they arrived.
  for (const auto& name : split(signed_headers, ';')) {
    std::string values;
    for (const auto& [k, v] : request.headers)
      if (lower(k) == name) values += (values.empty() ? "" : ",") + collapse(v);
    headers += name + ":" + values + "\n";
  }
  // Every header line already ends in "\n", so the extra "\n" leaves the blank line that comes
  // before the signed-header list.
  return request.method + "\n" + uri + "\n" + query + "\n" + headers + "\n" + signed_headers + "\n" +
         payload_hash;
}

std::string signature(const std::string& secret_key, const std::string& amz_date,
                      const std::string& region, const std::string& service,
                      const std::string& canonical) {
  // The first eight characters of the date form the day, which starts the credential scope.
  const std::string day = amz_date.substr(0, 8);
  const std::string scope = day + "/" + region + "/" + service + "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical);
  // The signing key is the secret prefixed with "AWS4", run through HMAC with the day, region,
  // service and "aws4_request" in turn; each raw output keys the next step.
  std::string key = hmac("AWS4" + secret_key, day);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  return hex(hmac(key, to_sign));
}

Verdict verify(const ReceivedRequest& request, const std::vector<KnownKey>& keys,
               const std::string& region) {
  const auto authorization = header(request.headers, "authorization");
  // A missing header gives 403 AccessDenied, while a header using another scheme gives 400.
  if (!authorization) return refuse(403, "AccessDenied", "Access Denied");
  const std::string prefix = "AWS4-HMAC-SHA256 ";
  if (authorization->rfind(prefix, 0) != 0)
    return refuse(400, "InvalidArgument", "Unsupported Authorization Type");
  std::map<std::string, std::string> fields;
  // Fields are split on commas and leading spaces are trimmed. A missing field reads as empty
  // through operator[], which then fails the checks that follow.
  for (auto part : split(authorization->substr(prefix.size()), ',')) {
    part.erase(0, part.find_first_not_of(' '));
    const auto eq = part.find('=');
    if (eq != std::string::npos) fields[part.substr(0, eq)] = part.substr(eq + 1);
  }
  // A Credential has five parts: access key, day, region, service and "aws4_request".
  const auto scope = split(fields["Credential"], '/');
  if (scope.size() != 5 || scope[4] != "aws4_request" || scope[3] != "s3")
    return refuse(400, "AuthorizationHeaderMalformed", "The authorization header is malformed");
  if (scope[2] != region)
    return refuse(400, "AuthorizationHeaderMalformed",
                  "the region '" + scope[2] + "' is wrong; expecting '" + region + "'");
  const KnownKey* key = nullptr;
  // If two known keys share an access key, the later one wins.
  for (const auto& k : keys)
    if (k.access_key == scope[0]) key = &k;
  if (!key)
    return refuse(403, "InvalidAccessKeyId",
                  "The AWS Access Key Id you provided does not exist in our records.");

  const auto amz_date = header(request.headers, "x-amz-date");
  // The date must be 16 characters (YYYYMMDDTHHMMSSZ) and its day must equal the day in the scope.
  if (!amz_date || amz_date->size() != 16 || amz_date->substr(0, 8) != scope[1])
    return refuse(403, "AccessDenied", "X-Amz-Date is missing or does not match the scope");
  std::tm tm{};
  if (!strptime(amz_date->c_str(), "%Y%m%dT%H%M%SZ", &tm))
    return refuse(403, "AccessDenied", "X-Amz-Date is unreadable");
  // Allows up to 15 * 60 = 900 seconds of difference in either direction.
  if (std::abs(std::difftime(timegm(&tm), std::time(nullptr))) > 15 * 60)
    return refuse(403, "RequestTimeTooSkewed",
                  "The difference between the request time and the current time is too large.");

  const std::string signed_headers = fields["SignedHeaders"];
  const auto names = split(signed_headers, ';');
  for (const char* required : {"host", "x-amz-date", "x-amz-content-sha256"})
    if (std::find(names.begin(), names.end(), required) == names.end())
      return refuse(400, "InvalidRequest", std::string("Header not signed: ") + required);
  // As strict endpoints do: every signed header must have arrived. Reading an absent one as an
  // empty value would accept a signature over a header that never went on the wire.
  for (const auto& name : names)
    if (!header(request.headers, name))
      return refuse(403, "AccessDenied", "'" + name + "' is named as a SignedHeader, but it does not exist");
  // When a key carries a session token, the header must match it exactly and must also be among
  // the signed headers.
  if (!key->session_token.empty()) {
    const auto token = header(request.headers, "x-amz-security-token");
    if (!token || *token != key->session_token ||
        std::find(names.begin(), names.end(), "x-amz-security-token") == names.end())
      return refuse(403, "InvalidToken", "The provided token is malformed or otherwise invalid.");
  }

  const auto payload_hash = header(request.headers, "x-amz-content-sha256");
  if (!payload_hash)
    return refuse(400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256");
  // A body hashed while it streamed in is compared through body_sha256; otherwise the kept body is
  // hashed here.
  if (*payload_hash != "UNSIGNED-PAYLOAD" &&
      *payload_hash != request.body_sha256.value_or(sha256_hex(request.body)))
    return refuse(400, "XAmzContentSHA256Mismatch",
                  "The provided 'x-amz-content-sha256' header does not match what was computed.");

  // The header's own value, even "UNSIGNED-PAYLOAD", becomes the last line of the canonical
  // request.
  const std::string expected =
      signature(key->secret_key, *amz_date, region, "s3",
                canonical_request(request, signed_headers, *payload_hash));
  // An exact string comparison, so only lowercase hex can match.
  if (expected != fields["Signature"])
    return refuse(403, "SignatureDoesNotMatch",
                  "The request signature we calculated does not match the signature you provided.");
  Verdict ok;
  ok.ok = true;
  ok.status = 200;
  ok.access_key = key->access_key;
  return ok;
}

}  // namespace s3fake
