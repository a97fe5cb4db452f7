#pragma once
// An owned file descriptor: closed exactly once, by whoever holds it last. Header-only, so the
// test harness can use it without linking the utilities.
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vela::utils {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds `fd` instead. A failed close is not retried:
  // on Linux the descriptor is gone either way. errno is left as it was, so a caller can still
  // report the failure that made it give the descriptor up.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }
  // Closes now and returns what close() returned (0 when nothing was held): where a file was
  // written, a late write error shows only here. errno tells why on -1.
  int close() noexcept { return fd_ >= 0 ? ::close(release()) : 0; }

 private:
  int fd_ = -1;
};

// Both ends of a pipe.
struct UniquePipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

}  // namespace vela::utils
