// Base64 held to Python's base64 module over random bytes of every length up to 70 and a few
// large blocks; the decoders against broken texts.
#include "utils/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/process.hpp"

namespace vela::utils {
namespace {

// Lowercase hex, so Python's bytes.fromhex can read each input back.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(Base64, EncodingsAndDecodingAgreeWithPython) {
  // A fixed seed keeps the inputs identical on every run.
  std::mt19937 rng(20261216);
  std::vector<std::string> inputs;
  for (std::size_t length = 0; length <= 70; ++length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
    inputs.push_back(bytes);
  }
  // The three large lengths leave remainders 1, 2 and 0 when divided by 3, covering each padding
  // case.
  for (std::size_t length : {100000u, 100001u, 100002u}) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
    inputs.push_back(bytes);
  }
  std::string request;
  // One hex line per input, in order; the empty input gives an empty line, which Python turns into
  // b''.
  for (const auto& bytes : inputs) request += hex(bytes) + "\n";
  const auto python = testkit::run(
      {"/usr/bin/python3", "-c",
       "import base64, sys\n"
       "for line in sys.stdin:\n"
       "    b = bytes.fromhex(line.strip())\n"
       "    u = base64.urlsafe_b64encode(b).decode()\n"
       "    print('.' + base64.b64encode(b).decode(), '.' + u, '.' + u.rstrip('='))\n"},
      {.stdin_data = request});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::istringstream answers(python.out);
  for (const auto& bytes : inputs) {
    std::string standard, url, url_unpadded;  // each written after a "." so that none is empty
    // Python prints the three encodings on one line separated by spaces, and >> reads them back in
    // the same order as the inputs.
    answers >> standard >> url >> url_unpadded;
    SCOPED_TRACE(bytes.size());
    EXPECT_EQ("." + base64_encode(bytes), standard);
    EXPECT_EQ("." + base64url_encode(bytes, Base64Padding::with), url);
    EXPECT_EQ("." + base64url_encode(bytes, Base64Padding::without), url_unpadded);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    // A key file's text with line breaks every 64 characters, as PEM writes it.
    std::string wrapped = base64_encode(bytes);
    // Steps of 65 allow for each inserted newline: breaks land at 64, then 129, leaving lines of
    // 64 characters.
    for (std::size_t at = 64; at < wrapped.size(); at += 65) wrapped.insert(at, "\n");
    EXPECT_EQ(base64_decode_skipping_others(wrapped + "\n"), bytes);
  }
}

TEST(Base64, BrokenTextsAreRefused) {
  // The strict decoder needs whole four-character groups with padding only at the end. Whitespace,
  // newlines and the URL-safe '-' are refused, and empty text decodes to empty bytes.
  const std::vector<std::pair<std::string, std::optional<std::string>>> strict = {
      {"", std::string()},      {"QQ==", "A"},       {"QUE=", "AA"},       {"QUFB", "AAA"},
      {"QQ", std::nullopt},     {"QQ=", std::nullopt}, {"QQ===", std::nullopt}, {"Q===", std::nullopt},
      {"====", std::nullopt},   {"QQ=A", std::nullopt}, {"QU E", std::nullopt}, {"QUF\n", std::nullopt},
      {"QUF-", std::nullopt},   {"QUFBQQ==", "AAAA"},
  };
  for (const auto& [text, bytes] : strict) EXPECT_EQ(base64_decode(text), bytes) << text;

  // The skipping decoder ignores characters outside the alphabet but still refuses incomplete
  // groups and bad padding.
  const std::vector<std::pair<std::string, std::optional<std::string>>> skipping = {
      {" Q U F B\r\n", "AAA"},  {"QQ==\nQUFB", "A"},  // data after the padding ends the input
      {"QQ", std::nullopt},     {"QUE", std::nullopt}, {"Q", std::nullopt}, {"Q===", std::nullopt},
  };
  for (const auto& [text, bytes] : skipping) EXPECT_EQ(base64_decode_skipping_others(text), bytes) << text;
}

}  // namespace
}  // namespace vela::utils
