// Feeds arbitrary patterns and names to the wildcard matcher: a match, no match or "syntax error
// in pattern", never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "processor/glob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view pattern = input.substr(0, split);
  const std::string_view name = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  (void)gleanix::processor::MatchPattern(pattern, name);
  return 0;
}
