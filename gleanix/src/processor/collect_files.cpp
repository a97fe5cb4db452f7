/*
 * Plans the workspaces for the given labels and time range on this host, checks that the system
 * has room for the planned total size, then either processes them into the output folder
 * (CollectFiles) or only prints what that run would do (DryRun). Both build the same output path
 * and the same plan. CollectFiles creates the output folder before the resource check, so the
 * check sees the real file system. DryRun creates nothing and checks against the nearest folder
 * that already exists.
 */
#include "processor/collect_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "models/paths.hpp"
#include "processor/resources.hpp"
#include "processor/workspace.hpp"
#include "processor/workspace_plan.hpp"

namespace gleanix::processor {

namespace {

constexpr mode_t kOutputFolderMode = 0750;

// Creates `path` with its missing parents; failures show up later when files are written.
void createFolders(const std::string& path) {
  // With an error code, exists returns false instead of throwing, so mkdir is simply tried; its
  // result is ignored.
  std::error_code ec;
  std::filesystem::path current;
  // The path is rebuilt one element at a time, so "/out/x" tries "/", then "/out", then "/out/x".
  for (const auto& element : std::filesystem::path(path)) {
    current /= element;
    if (!std::filesystem::exists(current, ec)) ::mkdir(current.c_str(), kOutputFolderMode);
  }
}

}  // namespace

models::MaybeError CollectFiles(models::CollectorConfig config, const std::vector<std::string>& labels,
                                int64_t startTime, int64_t endTime) {
  const std::string outputFolder = appendRelativePrefix(config.OutputLocation, config.FileRelativePrefix, "/");
  auto hostName = HostName();
  if (!hostName) return hostName.error();
  auto plan = PlanWorkspaces(config, labels, startTime, endTime, hostName.value(), RunTimestamp());
  if (!plan) return plan.error();
  // Created before the resource check so that the free space measured is that of the folder's own
  // file system.
  if (isNotExist(outputFolder)) createFolders(outputFolder);
  if (auto err = ValidateSystemResources(config, plan.value().TotalSize, outputFolder, "linux")) return err;
  return ProcessWorkspaces(plan.value().Workspaces, outputFolder, config);
}

namespace {

// The nearest folder on the way to `path` that exists: where a real run would create it, and
// so the file system whose free space counts.
std::string nearestExisting(const std::string& path) {
  std::string current = models::CleanPath(path);
  // For "/data/new/sub" where only "/data" exists, this walks "/data/new" and then "/data". It
  // stops once DirName no longer shortens the path.
  while (isNotExist(current)) {
    const std::string parent = models::DirName(current);
    if (parent == current) break;
    current = parent;
  }
  return current;
}

}  // namespace

models::MaybeError DryRun(models::CollectorConfig config, const std::vector<std::string>& labels, int64_t startTime,
                          int64_t endTime, std::ostream& out) {
  const std::string outputFolder = appendRelativePrefix(config.OutputLocation, config.FileRelativePrefix, "/");
  auto hostName = HostName();
  if (!hostName) return hostName.error();
  auto plan = PlanWorkspaces(config, labels, startTime, endTime, hostName.value(), RunTimestamp());
  if (!plan) return plan.error();
  config.FreePageCacheOnStart = false;  // dropping the page cache is not planning
  if (auto err = ValidateSystemResources(config, plan.value().TotalSize, nearestExisting(outputFolder), "linux"))
    return err;

  for (const auto& ws : plan.value().Workspaces) {
    size_t files = 0;
    int64_t bytes = 0;
    std::string labelLines;
    for (const auto& [label, list] : ws.FilesPerLabel) {
      int64_t labelBytes = 0;
      std::string fileLines;
      for (const auto& f : list) {
        struct stat st {};
        // A file that cannot be stat'ed counts as 0 bytes.
        const int64_t size = ::stat(f.FileName.c_str(), &st) == 0 ? st.st_size : 0;
        // A limit of 0 means no limit. With a limit of 1000, a 2500-byte file counts as 1000.
        const bool cut = config.FileLimitBytes != 0 && size > config.FileLimitBytes;
        labelBytes += cut ? config.FileLimitBytes : size;
        fileLines += "    " + f.FileName;
        if (cut) fileLines += " (cut to its last " + std::to_string(config.NumberOfLinesToKeepOnLimit) + " lines)";
        fileLines += "\n";
      }
      labelLines += "  Label " + label + ": " + std::to_string(list.size()) + " files, " + std::to_string(labelBytes) +
                    " bytes";
      // Whether the label folder is packed is judged from the first file's settings alone.
      if (!list.empty() && list.front().FileConfigs.Compress && !list.front().LabelDirectory.empty())
        labelLines += ", packed as " + list.front().LabelDirectory + ".tar.gz";
      labelLines += "\n" + fileLines;
      files += list.size();
      bytes += labelBytes;
    }
    out << "Workspace " << ws.Name << ": " << files << " files, " << bytes << " bytes -> ";
    if (config.Compress) {
      out << models::JoinPath(outputFolder, ws.Name + ".tar.gz");
    } else {
      out << "no archive" << (config.DeleteProcessedTempFiles ? "" : ", copies kept in " + ws.TempDir);
    }
    out << "\n" << labelLines;
  }
  // Worker counts below 1 are shown as 1.
  out << "File workers: " << std::max<int64_t>(1, config.LogProcessorWorkers)
      << ", archive workers: " << std::max<int64_t>(1, config.WorkspaceWorkers) << std::endl;
  return std::nullopt;
}

}  // namespace gleanix::processor
