/*
 * Makes RSA keys and self-signed certificates with the openssl command line, computes a
 * certificate's x5t thumbprint and checks RS256 JWTs. Every openssl call runs as a child process
 * through run(). A non-zero exit becomes an exception, except in verify_rs256_jwt, where any
 * failure returns nullopt. Verification decodes the three base64url parts itself, then gives
 * openssl the signed text and the raw signature as files in a temporary folder.
 */
#include "testkit/jwt.hpp"

#include <stdexcept>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace testkit {

namespace fs = std::filesystem;

namespace {

const char* kOpenssl = "/usr/bin/openssl";

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kOpenssl};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv);
  // args.front() names the subcommand in the message; each caller here passes a non-empty list.
  if (r.exit_code != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + r.err);
}

}  // namespace

RsaKeyFiles make_rsa_key(const fs::path& dir, const std::string& name) {
  RsaKeyFiles key{dir / (name + ".pem"), dir / (name + ".pub.pem")};
  openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key.private_pem.string()});
  openssl({"pkey", "-in", key.private_pem.string(), "-pubout", "-out", key.public_pem.string()});
  return key;
}

void make_self_signed_certificate(const RsaKeyFiles& key, const fs::path& cert_pem) {
  openssl({"req", "-x509", "-new", "-key", key.private_pem.string(), "-subj", "/CN=test client", "-days", "2",
           "-out", cert_pem.string()});
}

std::string certificate_x5t(const fs::path& cert_pem) {
  auto r = run({kOpenssl, "x509", "-in", cert_pem.string(), "-noout", "-fingerprint", "-sha1"});
  if (r.exit_code != 0) throw std::runtime_error("openssl x509 failed: " + r.err);
  // "SHA1 Fingerprint=AB:CD:..." -> bytes -> base64url without padding
  std::string hex = r.out.substr(r.out.find('=') + 1);
  std::string bytes;
  // Each byte is two hex digits followed by a colon, so pairs start every 3 characters; for
  // "AB:CD\n" it reads "AB" at 0 and "CD" at 3, then stops because 7 is not below 6.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  // Emits one character for each 6 bits gathered: a 20-byte SHA-1 gives 160 bits, which is 26 full
  // characters with 4 bits left over.
  for (unsigned char c : bytes) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out.push_back(alphabet[(value >> (bits - 6)) & 0x3F]);
      bits -= 6;
    }
  }
  // Shifts the leftover bits left to fill a final 6-bit character, making the 27th; no '=' padding
  // is added.
  if (bits > 0) out.push_back(alphabet[(value << (6 - bits)) & 0x3F]);
  return out;
}

std::string base64url_decode(std::string_view text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '-') d = 62;
    else if (c == '_') d = 63;
    else if (c == '=') break;
    else throw std::invalid_argument("not base64url");
    // Each character adds 6 bits and a byte is emitted once 8 are held, so "TWFu" gives "Man".
    // Fewer than 8 leftover bits at the end are dropped, and '=' ends the input.
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      out.push_back(static_cast<char>((value >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

std::optional<DecodedJwt> verify_rs256_jwt(const std::string& jwt, const fs::path& public_pem) {
  // The first two dots split the token, and fewer than two dots means rejection. A third dot falls
  // into the signature, and since '.' is not base64url, its decode then fails.
  const auto first = jwt.find('.');
  const auto second = first == std::string::npos ? first : jwt.find('.', first + 1);
  if (second == std::string::npos) return std::nullopt;
  DecodedJwt decoded;
  std::string signature;
  try {
    decoded.header = base64url_decode(jwt.substr(0, first));
    decoded.claims = base64url_decode(jwt.substr(first + 1, second - first - 1));
    signature = base64url_decode(jwt.substr(second + 1));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  TempDir work("jwt");
  // The signed input is the raw text before the second dot, not the decoded header and claims.
  const fs::path input = work.write("input", jwt.substr(0, second));
  const fs::path sig = work.write("sig", signature);
  auto r = run({kOpenssl, "dgst", "-sha256", "-verify", public_pem.string(), "-signature", sig.string(), input.string()});
  // openssl dgst -verify exits non-zero when the signature does not match the key.
  if (r.exit_code != 0) return std::nullopt;
  return decoded;
}

}  // namespace testkit
