/*
 * Collects the files that one configuration entry selects, together with their total size. The
 * holder's constructor searches the entry's path pattern and can order the matches by modification
 * time. It then drops anything an exclude pattern matches, stats each remaining file into a
 * CollectedFile, and keeps those inside the start/end window. All of this happens in the
 * constructor, so the accessors only read stored results.
 */
#include "gleanix/collected_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "gleanix/path_search.hpp"
#include "utils/logging.hpp"

namespace vela::gleanix {
namespace {

const utils::Logger kLog("gleanix.collected_files");

// Example: tv_sec 12 and tv_nsec 250000000 give 12.25.
double seconds(const timespec& ts) { return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9; }

// Seconds with fraction, as Python prints a float (shortest text that reads back the same).
std::string seconds_text(double s) { return to_text(Value(s)); }

double mtime_or_zero(const std::string& path) {
  struct stat st;
  // A file that cannot be stat'ed gets the key 0 and so sorts first.
  return ::stat(path.c_str(), &st) == 0 ? seconds(st.st_mtim) : 0.0;
}

}  // namespace

CollectedFile::CollectedFile(std::string path, std::string label) : path_(std::move(path)), label_(std::move(label)) {
  abs_path_ = std::filesystem::absolute(path_).lexically_normal().string();
  // Normalising keeps a trailing slash, e.g. logs/ becomes /cwd/logs/. Here that slash is dropped,
  // but a lone / is left as is.
  if (abs_path_.size() > 1 && abs_path_.back() == '/') abs_path_.pop_back();
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0)
    throw std::runtime_error(fmt::format("Cannot examine '{}': {}", path_, std::strerror(errno)));
  last_modified_ = seconds(st.st_mtim);
  creation_date_ = last_modified_;
  size_ = static_cast<unsigned long long>(st.st_size);
}

CollectedFilesHolder::CollectedFilesHolder(const Value& entry, std::optional<double> start_time,
                                           std::optional<double> end_time, bool sort_files_by_date)
    : common_config_(entry), sort_files_by_date_(sort_files_by_date) {
  path_ = common_config_.get_text("path");
  label_ = common_config_.get_text("label");
  Value excludes = common_config_.get_key("excludes");
  if (!excludes.is_null()) {
    if (!excludes.is_array()) throw std::runtime_error(fmt::format("'excludes' of label '{}' must be a list", label_));
    for (const auto& e : excludes) excludes_.push_back(to_text(e));
  }
  start_time_ = start_time.value_or(0);
  end_time_ = end_time.value_or(0);

  std::vector<std::string> matches;
  // An empty path selects nothing; the exclude patterns are still searched below.
  if (!path_.empty()) matches = search_paths(path_, sort_files_by_date_);
  if (sort_files_by_date_) {
    std::vector<std::pair<double, std::string>> keyed;
    keyed.reserve(matches.size());
    // Each file's time is read once, before sorting. stable_sort keeps the search order when times
    // are equal, e.g. for files whose stat failed and which both got 0.
    for (auto& m : matches) keyed.emplace_back(mtime_or_zero(m), std::move(m));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    matches.clear();
    for (auto& [t, m] : keyed) matches.push_back(std::move(m));
  }

  std::unordered_set<std::string> excluded;
  for (const auto& pattern : excludes_) {
    // Excludes are compared as exact path strings, so a match is dropped only if both searches
    // return the same text for it.
    for (auto& match : search_paths(pattern, false)) {
      kLog.debug(fmt::format("file {} will be excluded from processing.", match));
      excluded.insert(std::move(match));
    }
  }

  for (auto& match : matches) {
    if (excluded.count(match)) continue;
    std::optional<CollectedFile> file;
    try {
      // Only the constructor is inside the try, so a stat failure skips just this file.
      file.emplace(match, label_);
    } catch (const std::exception& e) {
      // A dangling link or a file removed since the search: nothing to collect there.
      kLog.warning(fmt::format("Skipping '{}' for label {}: {}", match, label_, e.what()));
      continue;
    }
    if (!in_time_window(*file)) continue;
    // Sizes are summed only for files that are kept, so the total matches files_.
    total_size_ += file->get_size();
    files_.push_back(std::move(*file));
  }
}

bool CollectedFilesHolder::in_time_window(const CollectedFile& file) const {
  if (start_time_ == 0 && end_time_ == 0) return true;
  const std::string& abs = file.get_abs_path();
  kLog.debug(fmt::format("file '{}' creation date: {}.", abs, seconds_text(file.get_creation_date())));
  kLog.debug(fmt::format("file '{}' last modification date: {}.", abs, seconds_text(file.get_last_modified_date())));
  // Bounds are in milliseconds and file times in seconds, hence the division by 1000. For example,
  // start_time 5000 skips a file last modified at 4.9 s.
  if (start_time_ != 0 && file.get_last_modified_date() < start_time_ / 1000) {
    kLog.debug(fmt::format("skipping processing file '{}' as last modification time is smaller than 'start-time' parameter", abs));
    return false;
  }
  // For example, end_time 5000 skips a file whose creation date is 5.1 s. A file exactly on either
  // bound is kept.
  if (end_time_ != 0 && end_time_ / 1000 < file.get_creation_date()) {
    kLog.debug(fmt::format("skipping processing file '{}' as creation time is larger than 'end-time' parameter", abs));
    return false;
  }
  kLog.debug(fmt::format("file '{}' is in the right date range (based on creation/last modification datestamps)", abs));
  return true;
}

}  // namespace vela::gleanix
