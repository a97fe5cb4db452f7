/*
 * Runs a program in a new mount namespace shaped by a MountPlan of tmpfs mounts and bind mounts,
 * and probes once whether such namespaces are available. run_in_mount_ns checks the plan and
 * copies it into plain strings before the fork. It then passes run_with_child_step a step that, in
 * the child, unshares the mount namespace, makes / private, and mounts each tmpfs and then each
 * bind in plan order. A failing step makes the run end with exit code 127 and an error line in the
 * captured stderr.
 */
#include "testkit/mount_ns.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "process_internal.hpp"
#include "utils/unique_fd.hpp"

namespace testkit {

bool mount_namespaces_available() {
  // Probes in a throwaway child, once per process, since unsharing would change this process's own
  // namespace.
  static const bool available = [] {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      if (unshare(CLONE_NEWNS) != 0) _exit(1);
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(1);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return available;
}

RunResult run_in_mount_ns(const std::vector<std::string>& argv, const MountPlan& plan, const RunOptions& opts) {
  // Everything the child touches is prepared here, before the fork.
  // A missing mount point may only be created inside a tmpfs of the plan, never on the real
  // file system: such a plan fails before anything is mounted.
  std::vector<std::string> tmpfs;
  // A path counts as inside a tmpfs when its relative path does not start with "..", so "/t/a/b"
  // against "/t" gives "a/b". Only the tmpfs entries already pushed are checked.
  auto inside_plan_tmpfs = [&](const std::filesystem::path& p) {
    for (const auto& t : tmpfs) {
      auto rel = p.lexically_relative(t);
      if (!rel.empty() && *rel.begin() != "..") return true;
    }
    return false;
  };
  // Order matters: a tmpfs folder that does not exist must lie inside one listed earlier, which
  // gets mounted first.
  for (const auto& t : plan.tmpfs) {
    if (!std::filesystem::is_directory(t) && !inside_plan_tmpfs(t))
      throw std::invalid_argument("mount plan: " + t.string() + " does not exist and lies in no tmpfs of the plan");
    tmpfs.push_back(t.string());
  }
  std::vector<std::pair<std::string, std::string>> binds;
  std::vector<bool> bind_is_dir;
  for (const auto& [src, dst] : plan.binds) {
    if (!std::filesystem::exists(dst) && !inside_plan_tmpfs(dst))
      throw std::invalid_argument("mount plan: " + dst.string() + " does not exist and lies in no tmpfs of the plan");
    binds.emplace_back(src.string(), dst.string());
    // Decided before the fork: a missing destination becomes a folder for a directory source and
    // an empty file otherwise.
    bind_is_dir.push_back(std::filesystem::is_directory(src));
  }
  const std::string tmpfs_options = plan.tmpfs_options;
  auto step = [&]() -> bool {
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const auto& t : tmpfs) {
      // The mkdir error is ignored, because the folder usually exists already, or it is created
      // inside a tmpfs mounted just before.
      mkdir(t.c_str(), 0755);
      if (mount("tmpfs", t.c_str(), "tmpfs", 0, tmpfs_options.c_str()) != 0) return false;
    }
    for (size_t i = 0; i < binds.size(); ++i) {
      const auto& [src, dst] = binds[i];
      struct stat st;
      if (stat(dst.c_str(), &st) != 0) {
        // Create the mount point and its parents (they live inside a tmpfs of the plan).
        std::string partial;
        for (size_t pos = 1; pos <= dst.size(); ++pos) {
          if (pos == dst.size() || dst[pos] == '/') {
            partial.assign(dst, 0, pos);
            bool last = pos == dst.size();
            if (last && !bind_is_dir[i]) {
              // Opening with O_CREAT leaves an empty file as the mount point for a file source.
              vela::utils::UniqueFd created(open(partial.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            } else {
              mkdir(partial.c_str(), 0755);
            }
          }
        }
      }
      if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
    }
    return true;
  };
  return detail::run_with_child_step(argv, opts, step);
}

}  // namespace testkit
