#include "metricscollector/rotating_file_writer.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vela::metricscollector {
namespace {

std::runtime_error failure(const std::string& what, const std::filesystem::path& path, int error) {
  return std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

std::filesystem::path numbered(const std::filesystem::path& path, int n) {
  return std::filesystem::path(path.string() + "." + std::to_string(n));
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
  open();
}

void RotatingFileWriter::open() {
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd_) throw failure("cannot open", path_, errno);
}

void RotatingFileWriter::rotate() {
  for (int n = backup_count_ - 1; n >= 1; --n) {
    std::error_code ignored;
    if (!std::filesystem::exists(numbered(path_, n), ignored)) continue;
    std::filesystem::remove(numbered(path_, n + 1), ignored);
    std::filesystem::rename(numbered(path_, n), numbered(path_, n + 1), ignored);
  }
  if (::rename(path_.c_str(), numbered(path_, 1).c_str()) != 0) throw failure("cannot rotate", path_, errno);
  fd_.reset();
  open();
}

void RotatingFileWriter::write(std::string_view record) {
  std::lock_guard lock(mutex_);
  if (!fd_) open();
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw failure("cannot read the size of", path_, errno);
  auto size = static_cast<std::uintmax_t>(st.st_size);
  // An empty file is never rotated: a record longer than max_bytes would otherwise push a
  // real backup out for an empty one.
  if (max_bytes_ > 0 && backup_count_ > 0 && size > 0 && size + record.size() >= max_bytes_) {
    rotate();
    size = 0;
  }
  std::size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::write(fd_.get(), record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      // Half a line would spoil the next record: cut the file back to where this one began.
      if (done > 0 && ::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
        // Nothing more can be done here; the error below names the file.
      }
      throw failure("cannot write", path_, error);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace vela::metricscollector
