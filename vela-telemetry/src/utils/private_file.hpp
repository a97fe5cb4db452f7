#pragma once
// A file that holds a secret or a script for a moment: created new (never an existing file or a
// link planted in its place), readable and writable by the owner only, under a name nobody can
// guess, and removed when its owner goes out of scope, whatever way that happens.
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/unique_fd.hpp"

namespace vela::utils {

// Random lower-case hex digits for file names nobody can guess (2 per byte).
std::string unpredictable_name_part(std::size_t bytes = 8);

class PrivateFile {
 public:
  // A new empty file "<prefix><16 random hex digits><suffix>" in the folder, mode 0600.
  // Throws std::runtime_error naming the folder when it cannot be created.
  static PrivateFile create(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix);

  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&& other) noexcept;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile();

  const std::filesystem::path& path() const { return path_; }
  // Appends the whole text; throws std::runtime_error naming the file on a short write (full disk).
  void write(std::string_view data);
  // Ends writing; the file stays until remove() or destruction.
  void close();
  // Deletes the file now; true when it was there to delete.
  bool remove();
  bool removed() const { return path_.empty(); }

 private:
  PrivateFile(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace vela::utils
