#pragma once
// A size-rotated append-only file: before each record, when the file is not empty and the
// record would bring it to `max_bytes` or beyond, path.1 .. path.(n-1) move up one number,
// the file becomes path.1 and a new one starts. `max_bytes` 0 never rotates; `backup_count` 0
// keeps writing to the same file. Each record is one write(); a short write (a full disk) is
// cut back so the next record starts on a clean line.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "utils/unique_fd.hpp"

namespace vela::metricscollector {

class RotatingFileWriter {
 public:
  // Throws std::runtime_error when the file cannot be opened.
  RotatingFileWriter(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count);
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Throws std::runtime_error when the record could not be written whole.
  void write(std::string_view record);
  const std::filesystem::path& path() const { return path_; }

 private:
  void open();
  void rotate();

  std::mutex mutex_;
  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
  int backup_count_;
  utils::UniqueFd fd_;
};

}  // namespace vela::metricscollector
