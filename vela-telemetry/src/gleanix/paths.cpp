/*
 * Creates, fills paths inside and removes the folders that hold a run's collected files.
 * join_inside keeps a relative name from climbing above its base, create_folders builds a folder
 * chain one level at a time, and create_workspace_folder builds on it by refusing a parent or
 * workspace that is a link rather than a real folder. remove_workspace_folder undoes the workspace
 * and then tries to drop the shared parent.
 */
#include "gleanix/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace vela::gleanix {
namespace fs = std::filesystem;

fs::path join_inside(const fs::path& base, const std::string& relative) {
  // Rooting the name at "/" lets lexically_normal drop leading ".." elements, since the root's
  // parent is the root: "../x" becomes "/x", then "x"; "" and ".." become "/", whose relative part
  // is empty, so `base` is returned.
  fs::path inside = fs::path("/" + relative).lexically_normal().relative_path();
  if (!inside.empty() && !inside.has_filename()) inside = inside.parent_path();  // "a/" -> "a"
  return inside.empty() ? base : base / inside;
}

void create_folders(const fs::path& folder) {
  fs::path built;
  for (const auto& part : folder) {
    built /= part;
    // An entry that already exists at any level counts as made here; only the last one is then
    // checked to be a folder. errno is read only after mkdir has failed.
    if (part.empty() || ::mkdir(built.c_str(), kFolderMode) == 0 || errno == EEXIST) continue;
    throw std::runtime_error(fmt::format("Cannot create folder '{}': {}", built.string(), std::strerror(errno)));
  }
  std::error_code ec;
  // is_directory follows links, so a link to a folder passes this check.
  if (!fs::is_directory(folder, ec)) throw std::runtime_error(fmt::format("'{}' is not a folder", folder.string()));
}

void create_workspace_folder(const fs::path& workspace_folder) {
  const fs::path tmp = workspace_folder.parent_path();
  create_folders(tmp);
  struct stat st;
  // lstat does not follow links, so a "tmp" that is a link fails S_ISDIR even when it points to a
  // folder.
  if (::lstat(tmp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error(fmt::format("'{}' is not a folder of its own (a link?); collected copies are not put there", tmp.string()));
  if (::mkdir(workspace_folder.c_str(), kFolderMode) != 0 && errno != EEXIST)
    throw std::runtime_error(fmt::format("Cannot create folder '{}': {}", workspace_folder.string(), std::strerror(errno)));
  // Checked again because mkdir accepted an existing entry, which may be a file or a link.
  if (::lstat(workspace_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error(fmt::format("'{}' is not a folder of its own (a link?)", workspace_folder.string()));
}

void remove_workspace_folder(const fs::path& workspace_folder) {
  std::error_code ec;
  // remove_all reports no error for a folder that is already gone.
  fs::remove_all(workspace_folder, ec);
  if (ec) throw std::runtime_error(fmt::format("Cannot remove '{}': {}", workspace_folder.string(), ec.message()));
  // Fails while another run's workspace is still there, which is as it should be.
  ::rmdir(workspace_folder.parent_path().c_str());
}

}  // namespace vela::gleanix
