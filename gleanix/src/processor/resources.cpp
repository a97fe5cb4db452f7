/*
 * ValidateSystemResources first compares the free space of the output folder's file system with
 * the total size times the disk ratio. On linux it may then drop the page cache through
 * dropPageCacheWith, which spawns the shell with the fixed command and waits for it. It reads
 * MemFree through FreeMemoryBytes and, when rules exist, lowers the worker count so that workers
 * times buffer size times memory ratio fits in free memory. Failures of the cache drop are only
 * logged; a disk shortage, an unreadable memory figure or memory too short for one worker fail the
 * check.
 */
#include "processor/resources.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "processor/log.hpp"

extern char** environ;

namespace gleanix::processor {

using models::Error;
using models::MaybeError;
using models::Result;

bool isNotExist(const std::string& path) {
  struct stat st {};
  // True only when stat fails with ENOENT; a path that exists but cannot be queried for another
  // reason gives false.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<int64_t> FreeMemoryBytes(const std::string& memInfoPath) {
  std::ifstream in(memInfoPath);
  if (!in) return Error{models::SystemErrorText("open", memInfoPath, errno)};
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test; substr(8) skips the eight characters of "MemFree:", so
    // "MemFree:   2048 kB" yields 2048 * 1024 = 2097152 bytes.
    if (line.rfind("MemFree:", 0) != 0) continue;
    std::istringstream fields(line.substr(8));
    int64_t kilobytes = -1;
    if (fields >> kilobytes && kilobytes >= 0) return kilobytes * 1024;
    // Only the first MemFree line is read: an unparsable or negative figure ends the search and
    // falls through to the error.
    break;
  }
  return Error{"cannot read the MemFree figure from " + memInfoPath};
}

MaybeError freePageCache() { return dropPageCacheWith(kShellPath); }

MaybeError dropPageCacheWith(const std::string& shellPath) {
  const char* argv[] = {shellPath.c_str(), "-c", kDropCachesCommand, nullptr};
  pid_t pid = 0;
  // posix_spawn reports failure through its return value rather than errno, so rc is what goes
  // into the error text.
  const int rc = ::posix_spawn(&pid, shellPath.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) return Error{models::SystemErrorText("fork/exec", shellPath, rc)};
  int status = 0;
  // An interrupted wait is retried; any other wait failure is returned.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{models::SystemErrorText("wait", shellPath, errno)};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFSIGNALED(status)) return Error{"signal: " + std::string(strsignal(WTERMSIG(status)))};
  return Error{"exit status " + std::to_string(WEXITSTATUS(status))};
}

MaybeError ValidateSystemResources(models::CollectorConfig& config, int64_t totalSize, const std::string& outputFolder,
                                   const std::string& osName, const std::string& memInfoPath,
                                   const std::string& shellPath) {
  uint64_t freeDisk = 0;
  struct statvfs fs {};
  // A failed statvfs leaves freeDisk at 0, so any positive requirement then fails; f_bavail counts
  // the blocks available to unprivileged users.
  if (::statvfs(outputFolder.c_str(), &fs) == 0) freeDisk = static_cast<uint64_t>(fs.f_bavail) * fs.f_bsize;
  // A ratio of 1.5 and 1000 bytes to collect require 1500 free bytes.
  const double requiredDisk = config.RequiredDiskSpaceRatio * static_cast<double>(totalSize);
  if (static_cast<double>(freeDisk) < requiredDisk) {
    return Error{"Not enough free disk space for file collection - free: " + std::to_string(freeDisk) +
                 ", required: " + std::to_string(static_cast<int64_t>(requiredDisk))};
  }
  if (config.FreePageCacheOnStart && osName == "linux") {
    if (auto err = dropPageCacheWith(shellPath)) Log().Debug(err->message);
  }
  auto freeMemory = FreeMemoryBytes(memInfoPath);
  if (!freeMemory) return freeMemory.error();
  const int64_t freeBytes = freeMemory.value();
  Log().Debugf("Available free memory: {}", freeBytes);
  // Without rules no redaction buffers are used, so the memory check is skipped.
  if (config.Rules.empty()) return std::nullopt;

  // In floating point: a huge worker count must not overflow the product.
  const double required = static_cast<double>(config.LogProcessorWorkers) *
                          static_cast<double>(config.BytesBufferSizeForAnonymiziation) * config.RequiredFreeMemoryRatio;
  if (required < static_cast<double>(freeBytes)) {
    Log().Debugf("Required memory for file processing: {:f}", required);
    return std::nullopt;
  }
  Log().Debugf("Not enough free memory. Required memory for file processing: {}", static_cast<int64_t>(required));
  const double perWorker = static_cast<double>(config.BytesBufferSizeForAnonymiziation) * config.RequiredFreeMemoryRatio;
  // Free 1000 MB with a 100 MB buffer and ratio 2 gives 200 MB per worker and 5 workers; a
  // configured 8 is cut to 5, and free 150 MB gives 0.75 and fails. A zero buffer or ratio skips
  // both branches.
  const double workers = static_cast<double>(freeBytes) / perWorker;
  if (perWorker > 0 && workers < 1) {
    return Error{"Not enough free memory for file collection - free: " + std::to_string(freeBytes) +
                 ", minimum required: " + std::to_string(static_cast<int64_t>(perWorker))};
  }
  if (perWorker > 0 && workers < static_cast<double>(config.LogProcessorWorkers)) {
    config.LogProcessorWorkers = static_cast<int64_t>(workers);
  }
  Log().Debugf("Setting a new number of log processor workers (as not enough memory): {}", config.LogProcessorWorkers);
  return std::nullopt;
}

}  // namespace gleanix::processor
