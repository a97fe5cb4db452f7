/*
 * Owns one temporary file and its descriptor until commit renames it over the target or discard
 * removes it. create picks the name and opens the file exclusively, write appends to it, and
 * commit_unless_removed syncs, closes and renames it. An empty temp_ marks that nothing is left to
 * remove, and discard, the destructor and both moves rely on that.
 */
#include "utils/replacement_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "utils/private_file.hpp"

namespace vela::utils {
namespace {

std::runtime_error write_error(const std::filesystem::path& target, int error) {
  return std::runtime_error("Cannot write " + target.string() + ": " + std::strerror(error));
}

}  // namespace

ReplacementFile ReplacementFile::create(const std::filesystem::path& target, std::string_view temp_name) {
  // A bare file name has no parent path, so its temporary goes in the current folder.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path temp =
        folder / (temp_name.empty() ? "." + target.filename().string() + "." + unpredictable_name_part() + ".tmp"
                                    : std::string(temp_name));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return ReplacementFile(target, temp, fd);
    // Only a random name is retried on EEXIST; a fixed temp_name would hit the same file again, so
    // it fails at once.
    if (errno != EEXIST || !temp_name.empty()) throw write_error(target, errno);
  }
  // After 16 collisions in a row, the error reported is EEXIST.
  throw write_error(target, EEXIST);
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})), fd_(std::exchange(other.fd_, -1)) {}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& other) noexcept {
  if (this != &other) {
    // The temporary this object held is removed first, because nothing can reach it after the
    // assignment.
    discard();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ReplacementFile::~ReplacementFile() { discard(); }

void ReplacementFile::discard() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

void ReplacementFile::fail(int error) {
  discard();
  throw write_error(target_, error);
}

void ReplacementFile::write(std::string_view data) {
  if (fd_ < 0) throw write_error(target_, EBADF);
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(n < 0 ? errno : ENOSPC);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ReplacementFile::commit() {
  if (!commit_unless_removed()) throw write_error(target_, ENOENT);
}

bool ReplacementFile::commit_unless_removed() {
  if (fd_ < 0) throw write_error(target_, EBADF);
  // On the disk before it replaces the old file: a crash leaves the old or the new, whole.
  if (::fdatasync(fd_) != 0) fail(errno);
  // fd_ is already -1 when close runs, so a failing close lets fail only unlink the temporary.
  if (::close(std::exchange(fd_, -1)) != 0) fail(errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    // ENOENT means the temporary is already gone; clearing temp_ leaves discard nothing to unlink.
    if (errno != ENOENT) fail(errno);
    temp_.clear();
    return false;
  }
  temp_.clear();
  return true;
}

void replace_file(const std::filesystem::path& path, std::string_view text) {
  ReplacementFile file = ReplacementFile::create(path);
  file.write(text);
  file.commit();
}

}  // namespace vela::utils
