/*
 * Turns a number into a short text with one decimal and a binary unit prefix, dividing by 1024 per
 * step.
 */
#include "procfs/size_format.hpp"

#include <fmt/format.h>

#include <cmath>

namespace vela::procfs {

std::string sizeof_fmt(double num, std::string_view suffix) {
  static constexpr std::string_view prefixes[] = {"", "K", "M", "G", "T", "P", "E", "Z"};
  for (std::string_view prefix : prefixes) {
    if (std::fabs(num) < 1024.0) return fmt::format("{:3.1f} {}{}", num, prefix, suffix);
    num /= 1024.0;
  }
  // Reached only when the magnitude is still 1024 or more after eight divisions, past Z.
  return fmt::format("{:.1f} Y{}", num, suffix);
}

}  // namespace vela::procfs
