#pragma once
// `utils clean`: deletes files below a directory by wildcard, empties a directory, or removes it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vela::utils {

// With a pattern: deletes every regular file matching directory/pattern ("**" matches any depth
// of folders); folders stay, and a file that cannot be deleted is logged and skipped. Nothing
// outside the directory is ever deleted: a pattern with ".." throws, links below the directory
// are not followed on the way down, and each file's folder is checked to resolve inside the
// directory just before the removal. Without a
// pattern: a directory written with a trailing "/" is emptied and kept, otherwise it is removed
// with everything in it; a failure there throws. Symbolic links are removed, never followed.
void clean_directory(const std::string& directory, const std::optional<std::string>& pattern);

// The existing paths below `directory` matching `pattern` ("*", "?", "[...]" within a name; "**"
// as a whole name for any depth of folders, including none), written relative to it (a leading
// "/" is ignored). Names starting with "." match only a pattern name that starts with "." too.
// Sorted within each folder. Links below the directory are matched as the last part but never
// descended into. Throws std::runtime_error for a pattern with a ".." part.
std::vector<std::filesystem::path> expand_wildcard(const std::string& directory, const std::string& pattern);

}  // namespace vela::utils
