/*
 * Creates files with unpredictable names and mode 0600, and deletes them when the object goes
 * away. create draws a hex name from getrandom, opens it exclusively and wraps the path and
 * descriptor together. write and close report failures as exceptions. remove closes and unlinks;
 * it is also run by the destructor and by move assignment.
 */
#include "utils/private_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace vela::utils {

std::string unpredictable_name_part(std::size_t bytes) {
  unsigned char buffer[32];
  // At most 32 random bytes are drawn, so a name part is at most 64 hex digits.
  bytes = std::min(bytes, sizeof buffer);
  std::size_t filled = 0;
  while (filled < bytes) {
    // getrandom may return fewer bytes than asked for, so the loop continues from `filled` until
    // all are in.
    ssize_t got = ::getrandom(buffer + filled, bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(fmt::format("Cannot draw a random file name: {}", std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Each byte becomes two lowercase hex digits, high nibble first, so 0x3f gives "3f".
    out += digits[buffer[i] >> 4];
    out += digits[buffer[i] & 0xF];
  }
  return out;
}

PrivateFile PrivateFile::create(const std::filesystem::path& folder, std::string_view prefix,
                                std::string_view suffix) {
  // O_EXCL with O_NOFOLLOW: a file or link someone placed under the name is never opened;
  // a collision just draws another name.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path candidate = folder / fmt::format("{}{}{}", prefix, unpredictable_name_part(), suffix);
    UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return PrivateFile(std::move(candidate), std::move(fd));
    // Any error other than a name collision stops at once with the system's reason.
    if (errno != EEXIST)
      throw std::runtime_error(
          fmt::format("Cannot create a private file in {}: {}", folder.string(), std::strerror(errno)));
  }
  // Reached only after 16 consecutive collisions.
  throw std::runtime_error(fmt::format("Cannot create a private file in {}: no free name", folder.string()));
}

// exchange leaves the source's path empty, so its destructor unlinks nothing.
PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  if (this != &other) {
    // The file this object held is closed and deleted before the other one is taken over.
    remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
  }
  return *this;
}

PrivateFile::~PrivateFile() { remove(); }

void PrivateFile::write(std::string_view data) {
  if (!fd_) throw std::runtime_error(fmt::format("Cannot write {}: the file is closed", path_.string()));
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(fmt::format("Cannot write {}: {}", path_.string(), std::strerror(errno)));
    }
    // Short writes advance past the bytes already written and retry the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PrivateFile::close() {
  if (!fd_) return;
  const int rc = fd_.close();
  // Delayed write errors (NFS, quotas) show up here.
  if (rc != 0 && errno != EINTR)
    throw std::runtime_error(fmt::format("Cannot write {}: {}", path_.string(), std::strerror(errno)));
}

bool PrivateFile::remove() {
  // The descriptor is closed before unlinking. Clearing the path makes a second call return false,
  // and the result tells whether unlink removed a file.
  fd_.reset();
  if (path_.empty()) return false;
  bool was_there = ::unlink(path_.c_str()) == 0;
  path_.clear();
  return was_there;
}

}  // namespace vela::utils
