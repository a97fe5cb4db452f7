#pragma once
// `utils clean`: deletes files below a directory by wildcard, empties a directory, or removes it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vela::utils {

// With a pattern: deletes every regular file matching directory/pattern ("**" matches any depth
// of folders); folders stay, and a file that cannot be deleted is logged and skipped. Without a
// pattern: a directory written with a trailing "/" is emptied and kept, otherwise it is removed
// with everything in it; a failure there throws. Symbolic links are removed, never followed.
void clean_directory(const std::string& directory, const std::optional<std::string>& pattern);

// The existing paths matching a wildcard path ("*", "?", "[...]" within a name; "**" as a whole
// name for any depth of folders, including none). Names starting with "." match only a pattern
// name that starts with "." too. Sorted within each folder.
std::vector<std::filesystem::path> expand_wildcard(const std::string& pattern);

}  // namespace vela::utils
