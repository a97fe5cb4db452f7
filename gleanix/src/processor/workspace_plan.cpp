/*
 * PlanWorkspaces walks the configured entries in order and globs each entry's path with the
 * relative prefix. It drops excluded, unreadable and out-of-window files, builds a FileObject for
 * each remaining file and groups those by label into workspaces. A new workspace starts when the
 * accumulated size exceeds the workspace limit. createWorkspace names each workspace from the run
 * timestamp, the host name and a running index, which RunTimestamp and HostName supply.
 */
#include "processor/workspace_plan.hpp"

#include <sys/time.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "models/paths.hpp"
#include "processor/glob.hpp"
#include "processor/log.hpp"

namespace gleanix::processor {

using models::CollectedFile;
using models::CollectorConfig;
using models::Error;
using models::FileObject;
using models::JoinInside;
using models::JoinPath;
using models::Result;
using models::Workspace;

namespace {

constexpr const char* kSeparator = "/";

}  // namespace

// Paths that already start with the separator, and any path when the prefix is empty, are returned
// unchanged; otherwise the prefix is joined in front.
std::string appendRelativePrefix(const std::string& path, const std::string& prefix, const std::string& separator) {
  if (prefix.empty() || path.rfind(separator, 0) == 0) return path;
  return JoinPath(prefix, path);
}

bool Excludes::contains(const std::string& path) const {
  // binary_search relies on paths being sorted, which getExcludes does before returning.
  return std::binary_search(paths.begin(), paths.end(), path);
}

Excludes getExcludes(const std::vector<std::string>& patterns, const std::string& label, const std::string& prefix,
                     const std::string& separator) {
  Excludes excludes;
  for (const auto& pattern : patterns) {
    auto matches = Glob(appendRelativePrefix(pattern, prefix, separator));
    if (!matches) {
      excludes.error = matches.error();
      // The first pattern that fails to glob stops the scan and is recorded; paths gathered before
      // it are kept and still sorted.
      break;
    }
    for (const auto& path : matches.value()) {
      Log().Debugf("File '{}' will be filtered out from {}", path, label);
      excludes.paths.push_back(path);
    }
  }
  std::sort(excludes.paths.begin(), excludes.paths.end());
  return excludes;
}

// Times are compared in milliseconds (file seconds times 1000) and a bound of 0 is off. A
// modification time of 1000 s against a start of 1,500,000 ms gives 1,000,000 < 1,500,000, so the
// file is dropped. The end bound applies only to a given birth time.
bool excludeFileByDate(const std::string& path, const struct stat& status, std::optional<int64_t> birthSeconds,
                       int64_t startTime, int64_t endTime) {
  const int64_t modified = status.st_mtim.tv_sec;
  Log().Debugf("File '{}' last modified timestamp: {}", path, modified);
  if (startTime != 0 && modified * 1000 < startTime) {
    Log().Debugf("Skipping processing file '{}' as creation time is larger than 'start-time' parameter", path);
    return true;
  }
  if (birthSeconds) {
    Log().Debugf("File '{}' creation timestamp: {}", path, *birthSeconds);
    if (endTime != 0 && endTime < *birthSeconds * 1000) {
      Log().Debugf("Skipping processing file '{}' as creation time is larger than 'end-time' parameter", path);
      return true;
    }
    return false;
  }
  Log().Debugf("File '{}' is in the right date range.", path);
  return false;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

Workspace createWorkspace(const std::string& hostName, int index, const std::string& runTimestamp,
                          const std::string& outputFolder) {
  std::string host = hostName;
  // Dots in the host name become dashes, so host "a.b" with index 0 gives the name
  // "<timestamp>-a-b-0".
  std::replace(host.begin(), host.end(), '.', '-');
  Workspace workspace;
  workspace.Name = runTimestamp + "-" + host + "-" + std::to_string(index);
  workspace.RootWorkDir = outputFolder;
  workspace.TempDir = JoinPath(outputFolder, kTempFolderName, workspace.Name);
  return workspace;
}

FileObject creaateFileObject(const std::string& path, const CollectedFile& entry, const CollectorConfig& config,
                             const std::string& workspaceTempDir) {
  FileObject file;
  file.FileName = path;
  file.FileConfigs = entry;
  const std::string base = JoinInside(workspaceTempDir, entry.FolderPrefix);
  std::string labelFolder = base;
  if (!entry.SkipLabelFromPath) {
    // JoinInside keeps the label folder within base, which is why a label such as ".." can come
    // back equal to base.
    labelFolder = JoinInside(base, entry.Label);
    // A label that names no folder of its own ("", ".", "..") gets no label folder: archiving and
    // removing "its" folder would take the whole workspace with it.
    if (labelFolder != base) file.LabelDirectory = labelFolder;
  }
  // With UseFullPath the source file's directory is recreated under the label folder; otherwise
  // every file of the entry lands directly in it.
  file.WorkDirectory = entry.UseFullPath ? JoinInside(labelFolder, models::DirName(path)) : labelFolder;
  file.DestFileName = JoinPath(file.WorkDirectory, models::BaseName(path));
  if (!entry.SkipAnonymization) {
    for (const auto& rule : config.Rules) {
      // A rule without a label list applies to every label; SkipAnonymization leaves the file with
      // no rules.
      if (!rule.Labels || contains(*rule.Labels, entry.Label)) file.Rules.push_back(rule);
    }
  }
  // The preprocessed temp name is only set when at least one rule will run on the file.
  if (!file.Rules.empty()) file.TempFileName = file.DestFileName + kPreprocessedSuffix;
  return file;
}

Result<Plan> PlanWorkspaces(const CollectorConfig& config, const std::vector<std::string>& labels, int64_t startTime,
                            int64_t endTime, const std::string& hostName, const std::string& runTimestamp) {
  const std::string outputFolder = appendRelativePrefix(config.OutputLocation, config.FileRelativePrefix, kSeparator);
  Plan plan;
  int index = 0;
  Workspace workspace = createWorkspace(hostName, index, runTimestamp, outputFolder);
  int64_t workspaceSize = 0;
  bool foundAny = false;

  for (size_t i = 0; i < config.Files.size(); ++i) {
    const CollectedFile& entry = config.Files[i];
    Log().Debugf("Checking files with label {}", entry.Label);
    // An entry is kept when no labels were asked for, when it is mandatory, or when its label is
    // among those asked for.
    if (!(labels.empty() || entry.Mandatory || contains(labels, entry.Label))) {
      Log().Debugf("Label '{}' will be skipped from processing.", entry.Label);
      continue;
    }
    const std::string pattern = appendRelativePrefix(entry.Path, config.FileRelativePrefix, kSeparator);
    auto matches = Glob(pattern);
    // A failing glob of the entry path aborts the whole plan, while a failing exclude glob is only
    // logged below.
    if (!matches) return matches.error();
    const Excludes excludes = getExcludes(entry.Excludes, entry.Label, config.FileRelativePrefix, kSeparator);
    if (excludes.error) Log().Error(excludes.error->message);
    if (matches.value().empty()) {
      Log().Debugf("Not found any matches for path pattern: {} (label: {})", pattern, entry.Label);
    } else {
      foundAny = true;
    }

    std::vector<FileObject> files;
    int64_t labelSize = 0;
    for (const auto& path : matches.value()) {
      if (excludes.contains(path)) {
        Log().Debugf("File '{}' will be excluded from label '{}'", path, entry.Label);
        continue;
      }
      Log().Debugf("Found file: {}", path);
      struct stat status {};
      if (::stat(path.c_str(), &status) != 0) {
        Log().Error(models::SystemErrorText("stat", path, errno));
        continue;
      }
      int64_t size = status.st_size;
      // FileLimitBytes caps each file's counted size, 0 meaning no cap: with a limit of 100 a
      // 250-byte file counts as 100.
      if (config.FileLimitBytes != 0 && config.FileLimitBytes < size) size = config.FileLimitBytes;
      labelSize += size;  // counts even when the time window drops the file below
      // No birth time is passed, so only the start bound on the modification time can drop a file
      // here.
      if (excludeFileByDate(path, status, std::nullopt, startTime, endTime)) {
        Log().Debugf("File '{}' will be excluded as out of date range", path);
        continue;
      }
      Log().Infof("Adding file '{}' to workspace '{}'", path, workspace.Name);
      files.push_back(creaateFileObject(path, entry, config, workspace.TempDir));
    }
    if (!files.empty()) {
      // Two entries with one label in one workspace share its list instead of replacing it.
      auto& list = workspace.FilesPerLabel[entry.Label];
      list.insert(list.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    }
    workspaceSize += labelSize;
    workspace.Size = workspaceSize;
    plan.TotalSize += labelSize;

    // The limit is checked only after a whole entry and never after the last one, so a workspace
    // can exceed it by one entry. With a limit of 100 and entries of 60, 50 and 30 bytes, the
    // split comes after the second entry at 110 bytes, and the third goes to workspace index 1.
    if (i + 1 < config.Files.size() && config.WorkspaceLimitBytes < workspaceSize) {
      plan.Workspaces.push_back(std::move(workspace));
      workspace = createWorkspace(hostName, ++index, runTimestamp, outputFolder);
      workspaceSize = 0;
    }
  }
  // A trailing workspace that received no files is not added to the plan.
  if (!workspace.FilesPerLabel.empty()) plan.Workspaces.push_back(std::move(workspace));
  // foundAny only records that some pattern matched, so the error comes when no entry matched any
  // file at all, even if the matched files were later excluded.
  if (config.Files.empty() || !foundAny) return Error{kNoFilesError};
  return plan;
}

std::string RunTimestamp() {
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  std::tm local{};
  const std::time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  char out[64];
  // Local time as zero-padded year, month, day, hour, minute and second, followed by six digits of
  // microseconds, all joined by dashes.
  std::snprintf(out, sizeof out, "%04d-%02d-%02d-%02d-%02d-%02d-%06ld", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(now.tv_usec));
  return out;
}

Result<std::string> HostName() {
  struct utsname names {};
  if (::uname(&names) != 0) return Error{models::SystemErrorText("uname", "", errno)};
  // The node name reported by uname, with dots left as they are; createWorkspace replaces them.
  return std::string(names.nodename);
}

}  // namespace gleanix::processor
