#pragma once
// The files one configuration entry gathers: wildcard search, excludes and the time window.
#include <optional>
#include <string>
#include <vector>

#include "gleanix/config.hpp"

namespace vela::gleanix {

// One matched file; its times and size are read once, following symbolic links.
class CollectedFile {
 public:
  // Throws std::runtime_error when the path cannot be examined (e.g. a dangling link).
  CollectedFile(std::string path, std::string label);

  const std::string& get_path() const { return path_; }
  const std::string& get_label() const { return label_; }
  const std::string& get_abs_path() const { return abs_path_; }
  double get_last_modified_date() const { return last_modified_; }
  // The modification time: Linux reports no birth time through the interface used here.
  double get_creation_date() const { return creation_date_; }
  unsigned long long get_size() const { return size_; }

 private:
  std::string path_;
  std::string label_;
  std::string abs_path_;
  double creation_date_ = 0;
  double last_modified_ = 0;
  unsigned long long size_ = 0;
};

class CollectedFilesHolder {
 public:
  // Gathers at once. Times are milliseconds since the epoch; nothing or 0 means no bound.
  CollectedFilesHolder(const Value& entry, std::optional<double> start_time, std::optional<double> end_time,
                       bool sort_files_by_date);

  const std::vector<CollectedFile>& get_files() const { return files_; }
  unsigned long long get_total_size() const { return total_size_; }
  const Config& get_common_config() const { return common_config_; }
  const std::string& get_label() const { return label_; }
  const std::string& get_path() const { return path_; }

 private:
  bool in_time_window(const CollectedFile& file) const;

  Config common_config_;
  std::string path_;
  std::string label_;
  std::vector<std::string> excludes_;
  double start_time_ = 0;
  double end_time_ = 0;
  bool sort_files_by_date_ = true;
  unsigned long long total_size_ = 0;
  std::vector<CollectedFile> files_;
};

}  // namespace vela::gleanix
