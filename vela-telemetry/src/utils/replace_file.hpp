#pragma once
// Files that others read while they change (report files): the new text goes to a temporary file
// beside the old one that is then renamed over it, so a reader sees the old file or the new one,
// whole, and a failed write (a full disk) keeps the old one.
#include <filesystem>
#include <string>
#include <string_view>

namespace vela::utils {

// A replacement written piece by piece, for texts too large to hold at once. Errors throw
// std::runtime_error "cannot write report <path>: <reason>"; a replacement that is not committed
// leaves nothing behind.
class FileReplacement {
 public:
  // Creates a uniquely named temporary file (mode 0644) in the folder of `path`.
  explicit FileReplacement(std::filesystem::path path);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  void write(std::string_view text);
  // Syncs the temporary file and renames it over `path`.
  void commit();

 private:
  [[noreturn]] void fail(int error);

  std::filesystem::path path_;
  std::string temp_;
  int fd_ = -1;
};

// The whole text at once.
void replace_file(const std::filesystem::path& path, const std::string& text);

}  // namespace vela::utils
