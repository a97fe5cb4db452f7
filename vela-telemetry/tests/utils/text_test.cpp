#include "utils/text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vela::utils
