#pragma once
// The workspace pipeline: folders and metadata files, then three worker pools run one after
// another (file processing, label-folder archives, workspace archives), each fed in order over
// an unbuffered channel, then clean-up.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models/error.hpp"
#include "models/models.hpp"

namespace gleanix::processor {

struct FileProcessorJobResult;

// Runs the plan. Failures of single files, label folders and metadata files are recorded or
// logged and do not fail the run; a workspace whose archive could not be written does, since
// the bundle it should have produced does not exist.
models::MaybeError ProcessWorkspaces(const std::vector<models::Workspace>& plan, const std::string& outputFolder,
                                     const models::CollectorConfig& config);

// The metadata files' JSON layout: members sorted by key, the first line holds the opening
// brace, every further line starts with one space plus one per nesting level, no final newline.
models::Result<std::string> EncodeMetadataJson(const nlohmann::json& value);

// The workspace results document: this workspace's results in list order, its name, and the
// extra fields (which win over "results" and "workspace").
nlohmann::json WorkspaceResultsDocument(const std::string& workspaceName,
                                        const std::vector<FileProcessorJobResult>& results,
                                        const std::map<std::string, std::string>& extraFields);

// Hand-off between the main task and a pool: Send blocks until a worker has taken the job, so
// workers take jobs in the order they are sent. One sender; any number of receivers.
template <typename T>
class Channel {
 public:
  void Send(T job) {
    std::unique_lock lock(mu_);
    slot_ = std::move(job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !slot_.has_value(); });
  }
  // Next job, or nothing once the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<T> job = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return job;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  bool closed_ = false;
};

}  // namespace gleanix::processor
