#pragma once
// One planned file, start to finish: copy it (or cut it to its last lines) into the workspace,
// redact it chunk by chunk, and pack it on its own when its entry asks for that.
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "models/error.hpp"
#include "models/models.hpp"
#include "processor/workspace.hpp"

namespace gleanix::processor {

// The text of the result of a file that was processed without error.
inline constexpr const char* kResultOK = "OK";

struct FileProcessorJobResult;

struct FileProcessorJob {
  models::FileObject File;
  std::shared_ptr<const models::Workspace> Workspace;  // the workspace the file belongs to
  const models::CollectorConfig* Config = nullptr;      // the run's configuration, read-only
  // Called by the worker once the result is in the shared list.
  std::function<void(const FileProcessorJobResult&)> Finished;
};

struct FileProcessorJobResult {
  std::string FileName;
  std::string Label;
  std::string Result;  // "OK" or "ERROR <source> - <error text>"
  std::string WorkspaceName;
};

// Pool worker: processes jobs until the channel is closed and drained, appending each result
// under the lock, then counts down `done` once.
void FileProcessor(int worker, std::latch& done, std::vector<FileProcessorJobResult>& results,
                   std::shared_mutex& resultsLock, Channel<FileProcessorJob>& jobs);

// One job; never fails: every failure becomes the result text.
FileProcessorJobResult process(int worker, const FileProcessorJob& job);

models::MaybeError processFile(const models::FileObject& file, const models::CollectorConfig& config);

// Copies `source` to `dest`; when `limitBytes` is not 0 and the source is larger, `dest` gets
// the last `linesToKeep` lines instead, produced by the system's tail.
models::MaybeError copyOrTail(const std::string& source, const std::string& dest, int64_t limitBytes,
                              int64_t linesToKeep);

// Copies a regular file; returns the number of bytes copied.
models::Result<int64_t> copy(const std::string& source, const std::string& dest);

// Redacts TempFileName into DestFileName with the file's rules, `chunkSize` bytes at a time.
models::MaybeError RedactFile(const models::FileObject& file, int64_t chunkSize);

models::MaybeError preCheckFileExists(const std::string& path);

// Removes the intermediate copy when there is one.
models::MaybeError cleanupPreProcessedFiles(const std::string& path);

}  // namespace gleanix::processor
