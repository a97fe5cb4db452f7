#pragma once
// Packs a folder into an archive beside a destination path: zip (deflate), tar, tar.gz or
// tar.bz2, built in or through the system's tar program.
#include <filesystem>
#include <string>

namespace vela::gleanix {

class Archiver {
 public:
  // `destination` is the archive path without its extension; `compress_format` is "zip",
  // "tar", "gztar" or "bztar".
  Archiver(std::filesystem::path source, std::filesystem::path destination, std::string compress_format,
           bool delete_source = false, bool use_external_command = false);

  // "tar", "tar.gz", "tar.bz2", or "zip" for any other format.
  std::string get_extension() const;
  // The archive's path: the destination, a full stop and the extension.
  std::filesystem::path archive_path() const;

  // Writes the archive, holding the source folder as its top-level entry. The archive is
  // built in a private folder beside the destination and renamed into place, so no partial
  // archive ever stands under the final name. Returns false when the source does not exist.
  // Throws std::runtime_error on failure (unknown format, unreadable source, no result).
  bool make_archive() const;

 private:
  // Errors name `shown_as`, the archive's final path, rather than the private folder it is built in.
  void write_built_in(const std::filesystem::path& out_file, const std::filesystem::path& shown_as,
                      const std::filesystem::path& parent, const std::string& member) const;
  void write_with_tar(const std::filesystem::path& work_dir, const std::filesystem::path& parent,
                      const std::string& member) const;

  std::filesystem::path source_;
  std::filesystem::path destination_;
  std::string compress_format_;
  bool delete_source_;
  bool use_external_command_;
};

}  // namespace vela::gleanix
