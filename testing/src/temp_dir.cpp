/*
 * Owns a folder with a unique name under the system temporary directory, made by mkdtemp and
 * removed with all its contents when the object is destroyed; write puts files at paths relative
 * to it.
 */
#include "testkit/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>

#include "testkit/process.hpp"

namespace testkit {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
  // mkdtemp fills in the XXXXXX in place, so afterwards tmpl holds the name of the folder it made.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make read-only files and folders on purpose; give write access back before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped, so the permissions of a link target outside the folder are never
    // changed.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  // Every step reports errors through ec, so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& rel, const std::string& content) const {
  auto p = path_ / rel;
  write_file(p, content);
  return p;
}

}  // namespace testkit
