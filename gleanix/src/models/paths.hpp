#pragma once
// Textual path handling with "/" as the only separator. Joining cleans: repeated separators
// collapse, "." elements disappear, ".." elements are resolved textually, no trailing separator.
#include <string>
#include <string_view>

#include "models/error.hpp"

namespace gleanix::models {

// The shortest equivalent spelling of `path` ("." for an empty one).
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
// `rel` below `base`, where ".." elements of `rel` cannot climb above `base` (configuration
// values that name places inside a workspace stay inside it). Equals `base` when `rel` names
// nothing below it ("", ".", "..").
std::string JoinInside(std::string_view base, std::string_view rel);
// Everything but the last element, cleaned ("." when there is no folder part).
std::string DirName(std::string_view path);
// The last element, trailing separators ignored ("." for an empty path, "/" for the root).
std::string BaseName(std::string_view path);
// `path` made absolute against the working directory, cleaned.
Result<std::string> AbsolutePath(std::string_view path);

}  // namespace gleanix::models
