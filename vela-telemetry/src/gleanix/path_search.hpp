#pragma once
// Shell-style wildcard search over the file system: "*", "?" and "[...]" within one name,
// names starting with a full stop matched only by a pattern that starts with one, and, in
// recursive mode, a "**" element standing for any number of folder levels.
#include <string>
#include <vector>

namespace vela::gleanix {

// Matches in the order the file system lists them. In plain mode "**" acts like "*".
std::vector<std::string> search_paths(const std::string& pattern, bool recursive);

}  // namespace vela::gleanix
