#pragma once
// Processes the gathered files of one configuration entry inside a workspace: copy or cut to
// the last lines, redact, hand to the per-file hook and the log forwarder, and pack the label
// folder when the entry asks for it.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gleanix/collected_files.hpp"
#include "gleanix/config.hpp"

namespace vela::gleanix {

class EventProcessor;

// Thrown between files and steps once SIGTERM or SIGINT asked the collection to stop; the run
// removes its workspace folders on the way out.
class CollectionStopped : public std::runtime_error {
 public:
  CollectionStopped();
};

// Throws CollectionStopped when a stop was requested.
void stop_if_requested();

class LogProcessor {
 public:
  // `collector` is the "collector" mapping; `requested_labels` the labels of the run (empty:
  // all); `event_processor` is shared by the run and may be null.
  LogProcessor(std::shared_ptr<const CollectedFilesHolder> files, const Config& collector,
               std::vector<std::string> requested_labels, EventProcessor* event_processor,
               std::filesystem::path substitution_script);

  const std::string& get_label() const { return label_; }

  // Returns the label and 0 on success, 1 on failure (logged); never throws.
  std::pair<std::string, int> process(const std::filesystem::path& workspace_folder) const;

 private:
  void process_files(const std::filesystem::path& workspace_folder) const;
  void copy_or_tail(const CollectedFile& file, const std::filesystem::path& destination) const;

  std::shared_ptr<const CollectedFilesHolder> files_;
  std::vector<std::string> requested_labels_;
  EventProcessor* event_processor_;
  std::filesystem::path substitution_script_;

  bool use_perl_script_;
  bool use_external_compression_;
  std::string process_file_script_;
  std::string compress_format_;
  bool delete_one_by_one_;
  Value rules_;
  long long file_size_limit_mb_;
  long long lines_to_keep_;
  std::string label_;
  std::string folder_prefix_;
  bool mandatory_;
  bool skip_label_from_path_;
  bool use_full_path_;
  bool skip_anonymization_;
  bool compress_;
};

}  // namespace vela::gleanix
