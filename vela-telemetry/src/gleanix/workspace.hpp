#pragma once
// One group of labels that is processed, described by its metadata files and archived together.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gleanix/config.hpp"
#include "gleanix/log_processor.hpp"

namespace vela::gleanix {

class Workspace {
 public:
  // `collector` is the "collector" mapping.
  Workspace(std::filesystem::path workspace_folder, std::string zipfile_name, const Config& collector,
            int workspace_index = 0);

  const std::filesystem::path& get_workspace_folder() const { return workspace_folder_; }
  const std::string& get_zipfile_name() const { return zipfile_name_; }
  int get_workspace_index() const { return workspace_index_; }
  void add_log_processor(std::shared_ptr<LogProcessor> processor) { log_processors_.push_back(std::move(processor)); }

  // Runs the hooks and log processors, writes the metadata files, archives the folder and
  // removes it (and "tmp" when no other run is using it). Throws std::runtime_error when
  // archiving or removal fails.
  void process();

 private:
  Value results_document(const Value& results) const;
  void write_additional_metadata() const;
  void run_hook(const std::string& script, const std::string& argument) const;

  std::filesystem::path workspace_folder_;
  std::string zipfile_name_;
  int workspace_index_;
  std::vector<std::shared_ptr<LogProcessor>> log_processors_;

  std::string output_location_;
  bool include_workspace_metadata_;
  std::string workspace_metadata_file_name_;
  Value workspace_metadata_extra_fields_;
  Value additional_workspace_metadata_;
  std::string additional_workspace_metadata_file_name_;
  bool use_external_command_;
  std::string compress_format_;
  std::string output_script_;
  std::string pre_process_script_;
  std::string process_files_folder_script_;
  bool compress_;
  bool delete_processed_temp_files_;
  bool delete_compressed_file_;
  long long log_processor_workers_;
};

}  // namespace vela::gleanix
