#pragma once
// Planning: which matched files go into which workspace, and where each processed copy will lie.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/error.hpp"
#include "models/models.hpp"

namespace gleanix::processor {

inline constexpr const char* kNoFilesError = "Not found any files to process!";
inline constexpr const char* kTempFolderName = "tmp";
inline constexpr const char* kPreprocessedSuffix = ".preprocessed";

// The result of gathering: the workspaces in order and the counted size of every file found.
struct Plan {
  std::vector<models::Workspace> Workspaces;
  int64_t TotalSize = 0;
};

// Groups the files of the selected entries into workspaces (steps of CollectFiles up to the
// "nothing found" check). `hostName` and `runTimestamp` name the workspaces.
models::Result<Plan> PlanWorkspaces(const models::CollectorConfig& config, const std::vector<std::string>& labels,
                                    int64_t startTime, int64_t endTime, const std::string& hostName,
                                    const std::string& runTimestamp);

// `path` unchanged when `prefix` is empty or `path` starts with `separator`; else both joined.
std::string appendRelativePrefix(const std::string& path, const std::string& prefix, const std::string& separator);

// The paths matched by an entry's exclude patterns. On a malformed pattern: what was gathered
// before it, and the error.
struct Excludes {
  std::vector<std::string> paths;  // sorted, for lookup
  models::MaybeError error;
  bool contains(const std::string& path) const;
};
Excludes getExcludes(const std::vector<std::string>& patterns, const std::string& label, const std::string& prefix,
                     const std::string& separator);

// Whether the file lies outside the window [startTime, endTime] (milliseconds, 0 = no bound).
// `birthSeconds` is the creation time when the file status reports one; the ordinary status
// query on Linux reports none, so there the end bound never excludes a file.
bool excludeFileByDate(const std::string& path, const struct stat& status, std::optional<int64_t> birthSeconds,
                       int64_t startTime, int64_t endTime);

bool contains(const std::vector<std::string>& list, const std::string& value);

// "<runTimestamp>-<host name with '.' as '-'>-<index>", folder <outputFolder>/tmp/<name>.
models::Workspace createWorkspace(const std::string& hostName, int index, const std::string& runTimestamp,
                                  const std::string& outputFolder);

models::FileObject creaateFileObject(const std::string& path, const models::CollectedFile& entry,
                                     const models::CollectorConfig& config, const std::string& workspaceTempDir);

// The run timestamp from the local clock: "2024-01-31-08-15-00-123456".
std::string RunTimestamp();
// The kernel's host name, no lookup.
models::Result<std::string> HostName();

}  // namespace gleanix::processor
