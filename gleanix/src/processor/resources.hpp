#pragma once
// Checks that the machine can take the run (free disk space for the copies, free memory for the
// redaction buffers) and drops the kernel page cache on request.
#include <cstdint>
#include <string>

#include "models/error.hpp"
#include "models/models.hpp"

namespace gleanix::processor {

inline constexpr const char* kMemInfoPath = "/proc/meminfo";
inline constexpr const char* kShellPath = "/bin/bash";
// A fixed text: nothing from outside ever goes into it.
inline constexpr const char* kDropCachesCommand = "echo 1 > /proc/sys/vm/drop_caches";

// Fails when the file system of `outputFolder` lacks free space for `totalSize` bytes times the
// disk ratio, or when memory is short for even one redaction worker. Lowers
// `config.LogProcessorWorkers` to what free memory allows.
models::MaybeError ValidateSystemResources(models::CollectorConfig& config, int64_t totalSize,
                                           const std::string& outputFolder, const std::string& osName,
                                           const std::string& memInfoPath = kMemInfoPath,
                                           const std::string& shellPath = kShellPath);

// The kernel's "MemFree" figure in bytes.
models::Result<int64_t> FreeMemoryBytes(const std::string& memInfoPath = kMemInfoPath);

// Drops the kernel page cache: runs the shell with "-c" and the fixed drop-caches command and
// waits for it. A start failure or a non-zero exit status is the error.
models::MaybeError freePageCache();
// The same with another shell, for tests.
models::MaybeError dropPageCacheWith(const std::string& shellPath);

// True when a status query on `path` reports that it does not exist.
bool isNotExist(const std::string& path);

}  // namespace gleanix::processor
