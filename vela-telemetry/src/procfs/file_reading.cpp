#include "procfs/file_reading.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "procfs/host_roots.hpp"
#include "utils/unique_fd.hpp"

namespace vela::procfs::detail {
namespace {

bool read_fd(const utils::UniqueFd& fd, std::string& out) {
  out.clear();
  // /proc files report size 0, so read in chunks until the end. A caller's reserved room is
  // used whole: the kernel writes a table in one pass per read, and a table read in one pass
  // cannot shift between chunks.
  std::size_t used = 0;
  out.resize(std::max<std::size_t>(out.capacity(), 4096));
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return false;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return true;
}

}  // namespace

bool read_whole_file(const char* path, std::string& out) {
  const utils::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  return fd && read_fd(fd, out);
}

bool read_whole_file(int dir_fd, const char* name, std::string& out) {
  const utils::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  return fd && read_fd(fd, out);
}

std::string read_required(const std::filesystem::path& path) {
  std::string text;
  if (!read_whole_file(path.c_str(), text))
    throw ProcfsError("cannot read " + path.string() + ": " + std::strerror(errno));
  return text;
}

std::optional<std::string> read_optional(const std::filesystem::path& path) {
  std::string text;
  if (!read_whole_file(path.c_str(), text)) return std::nullopt;
  return text;
}

}  // namespace vela::procfs::detail
