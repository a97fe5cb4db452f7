#pragma once
// Where the readers find the operating system's files. Every reader takes these roots, so
// tests hand in small fixture trees instead of the live machine.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vela::procfs {

inline const std::filesystem::path PROC_ROOT = "/proc";
inline const std::filesystem::path SYS_ROOT = "/sys";
inline const std::filesystem::path VAR_LOG_ROOT = "/var/log";

struct HostRoots {
  std::filesystem::path proc = PROC_ROOT;
  std::filesystem::path sys = SYS_ROOT;
  std::filesystem::path var_log = VAR_LOG_ROOT;
  // Mount table to read; empty means <proc>/self/mounts.
  std::filesystem::path mounts;

  std::filesystem::path mounts_file() const { return mounts.empty() ? proc / "self/mounts" : mounts; }
};

// A file the readers cannot do without is missing or unreadable, or its text makes no sense.
class ProcfsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vela::procfs
