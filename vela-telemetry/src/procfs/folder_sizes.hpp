#pragma once
// Sizes of the folders directly under a log root, for the "largest log folders" figure.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vela::procfs {

struct FolderSize {
  std::filesystem::path path;  // root / name
  std::uint64_t bytes = 0;
};

// Apparent size (st_size) of every regular file below `folder` at any depth. Links are never
// followed, neither to folders nor to files; a file or folder that vanishes or cannot be read
// counts 0. Each hard link counts once per name.
std::uint64_t folder_size(const std::filesystem::path& folder);

// The `limit` largest folders directly under `root` (real folders only: a link to a folder is
// skipped even here), largest first, equal sizes by name. Files directly in `root` are not
// counted. A missing root gives an empty list.
std::vector<FolderSize> largest_folders(const std::filesystem::path& root, std::size_t limit = 10);

}  // namespace vela::procfs
