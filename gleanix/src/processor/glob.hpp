#pragma once
// The wildcard search for file and exclude patterns. Not the shell's: "*" and "?" also match a
// leading ".", there is no "**", no braces and no "~"; matches come sorted within each folder.
#include <string>
#include <string_view>
#include <vector>

#include "models/error.hpp"

namespace gleanix::processor {

inline constexpr const char* kBadPatternError = "syntax error in pattern";

// Whether `name` (one path element) matches `pattern` as a whole. A malformed pattern is an
// error even when the name does not match.
models::Result<bool> MatchPattern(std::string_view pattern, std::string_view name);

// Every existing path matched by `pattern`, element by element. Missing or unreadable folders
// give no matches; the only error is a malformed pattern.
models::Result<std::vector<std::string>> Glob(const std::string& pattern);

}  // namespace gleanix::processor
