#pragma once
// Runs a program inside a private mount namespace, with test folders laid over fixed system
// paths (/opt/vela-telemetry, /etc/..., /var/log/...). Nothing outside the child changes.
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/process.hpp"

namespace testkit {

struct MountPlan {
  // Empty tmpfs mounts, applied first: use them to make room for bind targets that do not
  // exist on the machine (e.g. tmpfs over /opt, then bind over /opt/vela-telemetry).
  std::vector<std::filesystem::path> tmpfs;
  // Mount options of those tmpfs mounts; add e.g. ",size=256k" to get a disk that fills up.
  std::string tmpfs_options = "mode=0755";
  // (host folder or file, target path) pairs; a missing target is created inside a tmpfs above.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> binds;
};

// True when this process may create mount namespaces (root, or a kernel that allows it).
bool mount_namespaces_available();

// Like run(), but the child enters a new mount namespace and applies the plan before exec.
RunResult run_in_mount_ns(const std::vector<std::string>& argv, const MountPlan& plan,
                          const RunOptions& opts = {});

}  // namespace testkit

// Skips the current test when mount namespaces cannot be made here.
#define TESTKIT_REQUIRE_MOUNT_NS()                                              \
  do {                                                                          \
    if (!::testkit::mount_namespaces_available())                               \
      GTEST_SKIP() << "mount namespaces are not available to this user";        \
  } while (0)
