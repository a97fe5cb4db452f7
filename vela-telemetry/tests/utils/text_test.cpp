/*
 * Tests the ASCII helpers of text.hpp (case-insensitive comparison, case conversion and trimming),
 * then the UTF-8 repair and validation of utf8.hpp. The UTF-8 functions are checked against Python
 * 3 on random byte mixes, with samples sent as hex lines to one python3 run and its answers read
 * back in the same order.
 */
#include "utils/text.hpp"

#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "testkit/process.hpp"
#include "utils/utf8.hpp"

namespace vela::utils {
namespace {

TEST(Text, CaseFoldingTouchesAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"X-PELION-DATE", "x-pelion-date", true},
      {"content-type", "content-typ", false},
      {"", "", true},
      {"\xC3\x84", "\xC3\xA4", false},  // bytes of non-ASCII letters are compared as they are
  };
  for (const auto& c : cases) EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(to_lower("GeT \xC3\x84"), "get \xC3\x84");
  EXPECT_EQ(to_upper("post-1"), "POST-1");
}

TEST(Text, TrimDropsOuterWhiteSpaceOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  key = value \r\n", "key = value"}, {"\t\v\f", ""}, {"", ""}, {"a b", "a b"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}


// Two lowercase digits per byte, high half first, so "\xC3" becomes "c3". The cast to unsigned
// char keeps high bytes from shifting or indexing as negative values.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// Python's decode(errors="replace") is the reference for repairing and for telling valid text
// apart, over random mixes of ASCII runs, valid sequences and stray bytes.
TEST(Utf8, RepairsAndValidatesAsPythonDecodes) {
  // A fixed seed draws the same 300 samples on every run, so a failure can be repeated.
  std::mt19937 random(42);
  const std::vector<std::string> pieces = {"plain ascii text ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                           "\xEF\xBF\xBD", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\x80", "\xBF",
                                           "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\xFE", "<&>"};
  std::vector<std::string> samples = {"", "a", "\xC3", std::string(100, 'x') + "\xE2\x82"};
  for (int n = 0; n < 300; ++n) {
    std::string sample;
    // random() % 8 gives 0 to 7 pieces, so some random samples are empty.
    for (int k = static_cast<int>(random() % 8); k > 0; --k) sample += pieces[random() % pieces.size()];
    samples.push_back(sample);
  }
  std::string input;
  // Hex keeps any byte, newlines included, from breaking the one-sample-per-line exchange.
  for (const auto& sample : samples) input += hex(sample) + "\n";
  testkit::RunOptions options;
  options.stdin_data = input;
  const auto python = testkit::run(
      {"/usr/bin/python3", "-c",
       "import sys\n"
       "for line in sys.stdin.read().splitlines():\n"
       "    b = bytes.fromhex(line)\n"
       "    r = b.decode('utf-8', errors='replace').encode('utf-8')\n"
       "    try:\n"
       "        b.decode('utf-8'); ok = 1\n"
       "    except UnicodeDecodeError:\n"
       "        ok = 0\n"
       "    print('x' + r.hex(), ok)\n"},  // x: an empty repair is still a field
      options);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::istringstream answers(python.out);
  for (const auto& sample : samples) {
    std::string repaired;
    int valid = -1;
    // Answers come in sample order, two fields each: the x-prefixed hex repair and 1 or 0 for
    // validity.
    answers >> repaired >> valid;
    // Compared as hex so that a mismatch shows the bytes.
    EXPECT_EQ("x" + hex(repair_utf8(sample)), repaired) << hex(sample);
    EXPECT_EQ(is_valid_utf8(sample), valid == 1) << hex(sample);
  }
}

}  // namespace
}  // namespace vela::utils
