#pragma once
// A file that readers may open at any moment (reports, metrics files): written in full to a new
// temporary file in the same folder, then renamed over the old one, so a reader sees the old file
// or the new one, never a part. Nothing is left behind when writing fails or the owner goes out of
// scope before commit().
#include <filesystem>
#include <string>
#include <string_view>

namespace vela::utils {

class ReplacementFile {
 public:
  // Creates the temporary file new (O_EXCL, never a planted file or link), mode 0644 before the
  // umask: named `temp_name` in the target's folder when given, else ".<name>.<random>.tmp".
  // Throws std::runtime_error naming the target when it cannot be created.
  static ReplacementFile create(const std::filesystem::path& target, std::string_view temp_name = {});
  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&& other) noexcept;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  const std::filesystem::path& temp_path() const { return temp_; }
  // Appends the whole text; throws std::runtime_error naming the target on a short write.
  void write(std::string_view data);
  // Flushes to disk and renames over the target; throws naming the target on failure.
  void commit();
  // The same, except that a temporary file someone else removed meanwhile (a concurrent writer
  // sweeping leftovers) is no error: false, and the target stays as that writer left it.
  bool commit_unless_removed();
  // Removes the temporary file now (also done by the destructor unless committed).
  void discard() noexcept;

 private:
  ReplacementFile(std::filesystem::path target, std::filesystem::path temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  [[noreturn]] void fail(int error);
  std::filesystem::path target_, temp_;
  int fd_ = -1;
};

// Replaces `path` with the whole text at once, as above.
void replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace vela::utils
