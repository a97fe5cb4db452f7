#include "processor/collect_files.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "processor/resources.hpp"
#include "processor/workspace.hpp"
#include "processor/workspace_plan.hpp"

namespace gleanix::processor {

namespace {

constexpr mode_t kOutputFolderMode = 0750;

// Creates `path` with its missing parents; failures show up later when files are written.
void createFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::path current;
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
  if (isNotExist(outputFolder)) createFolders(outputFolder);
  if (auto err = ValidateSystemResources(config, plan.value().TotalSize, outputFolder, "linux")) return err;
  return ProcessWorkspaces(plan.value().Workspaces, outputFolder, config);
}

}  // namespace gleanix::processor
