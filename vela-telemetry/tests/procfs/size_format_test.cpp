/*
 * Checks sizeof_fmt, which picks the unit from the unscaled magnitude and only then rounds to one
 * decimal. So 1048575 bytes, which is 1023.999 KB, prints as 1024.0 KB rather than 1.0 MB.
 * Negative sizes scale by their absolute value, and the suffix defaults to B.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "procfs/size_format.hpp"

namespace vela::procfs {
namespace {

TEST(SizeofFmt, UnitChosenBeforeRounding) {
  struct Case {
    double bytes;
    const char* suffix;
    const char* text;
  };
  const Case cases[] = {
      {0, "B", "0.0 B"},
      {1023, "B", "1023.0 B"},
      {1024, "B", "1.0 KB"},
      {1536, "B", "1.5 KB"},
      {1048575, "B", "1024.0 KB"},  // rounds up within K, no carry to M
      {-2048, "B", "-2.0 KB"},
      {-1023, "B", "-1023.0 B"},
      {5.0 * 1024 * 1024 * 1024, "B", "5.0 GB"},
      {std::pow(1024.0, 7) * 3, "B", "3.0 ZB"},
      {std::pow(1024.0, 8), "B", "1.0 YB"},
      {std::pow(1024.0, 9), "B", "1024.0 YB"},  // Y is the last unit
      {1536, "iB", "1.5 KiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(sizeof_fmt(c.bytes, c.suffix), c.text) << c.bytes;
  EXPECT_EQ(sizeof_fmt(1536), "1.5 KB");
}

}  // namespace
}  // namespace vela::procfs
