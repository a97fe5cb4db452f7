/*
 * Writes a report by way of a temporary file beside it. The constructor creates and opens the
 * temporary, write appends to it, and commit syncs, closes and renames it over the target. Every
 * failure removes the temporary and throws the same runtime_error form. fd_ set to -1 marks that
 * the temporary needs no more cleanup, so the destructor deletes only a file that was never
 * committed.
 */
#include "utils/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vela::utils {
namespace {

std::runtime_error report_failure(const std::filesystem::path& path, int error) {
  return std::runtime_error("cannot write report " + path.string() + ": " + std::strerror(error));
}

}  // namespace

FileReplacement::FileReplacement(std::filesystem::path path) : path_(std::move(path)) {
  // The name starts with a dot and ends in the six X characters that mkostemp replaces, e.g.
  // /data/report.json gives /data/.report.json.XXXXXX.
  temp_ = (path_.parent_path() / ("." + path_.filename().string() + ".XXXXXX")).string();
  fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
  if (fd_ < 0) throw report_failure(path_, errno);
  if (::fchmod(fd_, 0644) != 0) fail(errno);
}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_.c_str());
  }
}

void FileReplacement::fail(int error) {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_.c_str());
    fd_ = -1;
  }
  throw report_failure(path_, error);
}

void FileReplacement::write(std::string_view text) {
  if (fd_ < 0) throw report_failure(path_, EBADF);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that reports zero bytes would make no progress and loop forever, so it counts as a
    // full disk.
    if (n <= 0) fail(n < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(n);
  }
}

void FileReplacement::commit() {
  if (fd_ < 0) throw report_failure(path_, EBADF);
  // On the disk before it replaces the old report: a crash leaves the old or the new, whole.
  if (::fdatasync(fd_) != 0) fail(errno);
  // fd_ is cleared before close so that neither fail nor the destructor touches the descriptor
  // again, which means the temporary must be unlinked by hand from here on.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp_.c_str());
    throw report_failure(path_, error);
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp_.c_str());
    throw report_failure(path_, error);
  }
}

void replace_file(const std::filesystem::path& path, const std::string& text) {
  FileReplacement replacement(path);
  replacement.write(text);
  replacement.commit();
}

}  // namespace vela::utils
