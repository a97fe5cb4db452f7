#pragma once
// Path rules of the in-process collection: copies and metadata files stay inside their
// workspace, and the folders that hold them are private to the owner's group.
#include <filesystem>
#include <string>

namespace vela::gleanix {

// Mode of the output folder and the folders below it that the collection creates (the umask
// may take more away).
inline constexpr unsigned kFolderMode = 0750;
// Mode of the archives it writes: nothing for other users, whatever the sources' modes were.
inline constexpr unsigned kArchiveMode = 0640;

// `base` joined with `relative`, where ".." elements cannot climb above `base` (a label of
// "../x" lands in base/x). Empty, "." or ".." give `base` itself.
std::filesystem::path join_inside(const std::filesystem::path& base, const std::string& relative);

// Creates `folder` and its missing parents with kFolderMode. Throws std::runtime_error naming
// the path when one cannot be made or `folder` is not a folder.
void create_folders(const std::filesystem::path& folder);

// Creates a workspace folder below the output's "tmp" folder. The "tmp" folder must be a real
// folder: one that is a link would put the copies wherever the link points. Throws
// std::runtime_error otherwise.
void create_workspace_folder(const std::filesystem::path& workspace_folder);

// Removes a run's own workspace folder, then the "tmp" folder above it when that is empty (another
// run may still be working there). Throws std::runtime_error when the workspace cannot be removed.
void remove_workspace_folder(const std::filesystem::path& workspace_folder);

}  // namespace vela::gleanix
