#include "procfs/folder_sizes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "utils/unique_fd.hpp"

namespace vela::procfs {
namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads one folder: adds the sizes of its regular files to `total` and returns the names of
// its sub-folders. getdents gives the entry types, so only files cost a stat.
std::vector<std::string> scan_folder(int fd, std::uint64_t& total) {
  std::vector<std::string> folders;
  alignas(LinuxDirent64) char buffer[64 * 1024];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) break;  // end, or the folder went away: what was read so far counts
    for (long offset = 0; offset < n;) {
      auto* entry = reinterpret_cast<LinuxDirent64*>(buffer + offset);
      offset += entry->d_reclen;
      if (is_dot_or_dotdot(entry->d_name)) continue;
      unsigned char type = entry->d_type;
      struct stat st {};
      if (type == DT_REG || type == DT_UNKNOWN) {
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
        if (S_ISREG(st.st_mode)) {
          total += static_cast<std::uint64_t>(st.st_size);
          continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        type = DT_DIR;
      }
      if (type == DT_DIR) folders.emplace_back(entry->d_name);
    }
  }
  return folders;
}

// Depth-first over an explicit stack, so deep nesting cannot exhaust the call stack. Each
// level keeps its folder open while its sub-folders are walked (openat below it, never by
// path), so a folder renamed or replaced by a link meanwhile cannot lead the walk elsewhere.
std::uint64_t walk(utils::UniqueFd top) {
  struct Level {
    utils::UniqueFd fd;
    std::vector<std::string> pending;
  };
  std::uint64_t total = 0;
  std::vector<Level> stack;
  std::vector<std::string> top_folders = scan_folder(top.get(), total);
  stack.push_back({std::move(top), std::move(top_folders)});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.pending.empty()) {
      stack.pop_back();
      continue;
    }
    std::string name = std::move(level.pending.back());
    level.pending.pop_back();
    utils::UniqueFd fd(::openat(level.fd.get(), name.c_str(), DIR_FLAGS));
    if (!fd) continue;  // vanished, unreadable, or replaced by a link: counts 0
    std::vector<std::string> folders = scan_folder(fd.get(), total);
    stack.push_back({std::move(fd), std::move(folders)});
  }
  return total;
}

}  // namespace

std::uint64_t folder_size(const std::filesystem::path& folder) {
  utils::UniqueFd fd(::open(folder.c_str(), DIR_FLAGS));
  if (!fd) return 0;
  return walk(std::move(fd));
}

std::vector<FolderSize> largest_folders(const std::filesystem::path& root, std::size_t limit) {
  std::vector<FolderSize> folders;
  const utils::UniqueFd root_fd(::open(root.c_str(), DIR_FLAGS));
  if (!root_fd) return folders;
  std::uint64_t files_at_top = 0;  // not counted
  for (std::string& name : scan_folder(root_fd.get(), files_at_top)) {
    utils::UniqueFd fd(::openat(root_fd.get(), name.c_str(), DIR_FLAGS));
    if (!fd && errno == ENOENT) continue;  // removed since the listing
    folders.push_back({root / name, fd ? walk(std::move(fd)) : 0});
  }
  std::sort(folders.begin(), folders.end(), [](const FolderSize& a, const FolderSize& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.path < b.path;
  });
  if (folders.size() > limit) folders.resize(limit);
  return folders;
}

}  // namespace vela::procfs
