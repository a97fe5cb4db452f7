/*
 * Turns one workspace into an archive: Workspace::process creates the folder, runs the pre-process
 * hook, runs the added log processors in a thread pool, writes the metadata files, runs the folder
 * hook, archives, removes the folder and finally hands the archive to the output hook. The
 * constructor reads and checks every "collector" setting up front, so bad configuration fails
 * before any folder is made. Log processors must be added with add_log_processor before process
 * runs. Hook failures are only logged; write, archive and removal failures throw.
 */
#include "gleanix/workspace.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "gleanix/archiver.hpp"
#include "gleanix/auxiliary_program.hpp"
#include "gleanix/metadata_json.hpp"
#include "gleanix/paths.hpp"
#include "utils/logging.hpp"

namespace vela::gleanix {
namespace fs = std::filesystem;
namespace {

const utils::Logger kLog("gleanix.workspace");

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // Searching resumes after the inserted text, so a value that itself contains a placeholder is
  // not expanded again.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// Fills the placeholders in every key and text value, keeping the document's structure.
Value substitute(const Value& v, const std::string& folder, const std::string& index) {
  auto fill = [&](std::string s) {
    replace_all(s, "${workspaceFolder}", folder);
    replace_all(s, "${workspaceIndex}", index);
    return s;
  };
  if (v.is_string()) return fill(v.get<std::string>());
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& item : v) out.push_back(substitute(item, folder, index));
    return out;
  }
  if (v.is_object()) {
    Value out = Value::object();
    // Keys are filled too; two keys that become equal after filling collapse into one, the later
    // in iteration order winning.
    for (const auto& [key, item] : v.items()) out[fill(key)] = substitute(item, folder, index);
    return out;
  }
  // Numbers, booleans and null are returned unchanged.
  return v;
}

// A metadata file name stays inside the workspace ("../x.json" is written as x.json) and must
// name a file, not the workspace itself.
std::string metadata_file_name(const Config& collector, const std::string& key, const std::string& def) {
  const std::string name = collector.get_text(key, def);
  // With an empty base, "../x.json" becomes "x.json", while "", "." and ".." become empty and are
  // rejected below.
  const fs::path inside = join_inside(fs::path(), name);
  if (inside.empty()) throw std::runtime_error(fmt::format("Configuration '{}' must name a file, got: '{}'", key, name));
  return inside.string();
}

void write_text_file(const fs::path& path, const std::string& text) {
  // The name may contain folders, such as "meta/a.json", so its parents are created first.
  create_folders(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Checked after close so that errors while flushing on close are caught too.
  if (!out) throw std::runtime_error(fmt::format("Cannot write '{}'", path.string()));
}

}  // namespace

Workspace::Workspace(fs::path workspace_folder, std::string zipfile_name, const Config& collector, int workspace_index)
    : workspace_folder_(std::move(workspace_folder)), zipfile_name_(std::move(zipfile_name)), workspace_index_(workspace_index) {
  output_location_ = collector.get_text("outputLocation");
  include_workspace_metadata_ = collector.get_bool_key("includeWorkspaceMetadata", true);
  workspace_metadata_file_name_ = metadata_file_name(collector, "workspaceMetadataFileName", "gleanix-metadata.json");
  workspace_metadata_extra_fields_ = collector.get_key("workspaceMetadataExtraFields");
  // A missing key reads as null and is allowed; anything else must be a mapping.
  if (!workspace_metadata_extra_fields_.is_null() && !workspace_metadata_extra_fields_.is_object())
    throw std::runtime_error("Configuration 'workspaceMetadataExtraFields' must be a mapping");
  additional_workspace_metadata_ = collector.get_key("additionalWorkspaceMetadata");
  additional_workspace_metadata_file_name_ =
      metadata_file_name(collector, "additionalWorkspaceMetadataFileName", "bundle-info.json");
  use_external_command_ = collector.get_bool_key("useExternalCommandForCompression");
  compress_format_ = collector.get_text("compressFormat", "zip");
  output_script_ = collector.get_text("outputScript");
  pre_process_script_ = collector.get_text("preProcessScript");
  process_files_folder_script_ = collector.get_text("processFilesFolderScript");
  compress_ = collector.get_bool_key("compress", true);
  delete_processed_temp_files_ = collector.get_bool_key("deleteProcessedTempFiles", true);
  delete_compressed_file_ = collector.get_bool_key("deleteCompressedFile");
  log_processor_workers_ = to_int(collector.get_int_key("logProcessorWorkers", 1), "logProcessorWorkers");
  // Zero or negative worker counts are rejected here rather than leaving the pool with no workers.
  if (log_processor_workers_ < 1)
    throw std::runtime_error(fmt::format("Configuration 'logProcessorWorkers' must be at least 1, got: {}", log_processor_workers_));
}

void Workspace::run_hook(const std::string& script, const std::string& argument) const {
  try {
    // Errors are logged and swallowed, so a failing script never stops the run.
    run_auxiliary({script, argument});
  } catch (const std::exception& e) {
    kLog.error(e.what());
  }
}

void Workspace::process() {
  create_workspace_folder(workspace_folder_);
  if (!pre_process_script_.empty()) run_hook(pre_process_script_, workspace_folder_.string());

  // Log processors in a pool; outcomes are recorded in the order they finish.
  Value results = Value::object();
  {
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> finished;
    // Each index is handed out once; a worker stops at the first index past the end.
    std::atomic<size_t> next{0};
    auto worker = [&](int number) {
      // The calling thread works in the pool too and keeps its own name.
      if (number > 0) utils::set_thread_name(fmt::format("LogProcessor-{}-{}", workspace_index_, number));
      for (size_t i = next++; i < log_processors_.size(); i = next++) {
        auto outcome = log_processors_[i]->process(workspace_folder_);
        // The lock covers only the push_back; the processing itself runs unlocked.
        std::lock_guard lock(mutex);
        finished.push_back(std::move(outcome));
      }
    };
    // Capped at the processor count: 4 workers and 2 processors start one extra thread besides the
    // caller; no processors start none.
    size_t count = std::min<size_t>(static_cast<size_t>(log_processor_workers_), log_processors_.size());
    std::vector<std::thread> pool;
    try {
      // When starting a thread fails, the threads already started and the calling thread still
      // take every remaining processor.
      for (size_t n = 1; n < count; ++n) pool.emplace_back(worker, static_cast<int>(n));
    } catch (const std::exception& e) {
      kLog.error(fmt::format("Error during gathering log processor results for workspace: {} {}", workspace_folder_.string(), e.what()));
    }
    worker(0);
    // All threads are joined before `finished` is read.
    for (auto& t : pool) t.join();
    // Two processors with the same label leave one entry, the later to finish winning.
    for (const auto& [label, status] : finished) results[label] = status == 0 ? "OK" : "ERROR";
  }

  stop_if_requested();  // the label outcomes of a stopped run say nothing
  if (include_workspace_metadata_) {
    kLog.debug(fmt::format("Start processing workspace metadata files for {}", workspace_folder_.string()));
    write_text_file(workspace_folder_ / workspace_metadata_file_name_, metadata_json(results_document(results)));
  }
  // Written only for a non-empty mapping.
  if (additional_workspace_metadata_.is_object() && !additional_workspace_metadata_.empty()) write_additional_metadata();
  if (!process_files_folder_script_.empty()) run_hook(process_files_folder_script_, workspace_folder_.string());

  stop_if_requested();
  bool archived = false;
  Archiver archiver(workspace_folder_, fs::path(output_location_) / zipfile_name_, compress_format_, false, use_external_command_);
  if (!compress_) {
    kLog.info("skipping file compression");
  } else {
    archived = archiver.make_archive();
  }

  const fs::path tmp_folder = fs::path(output_location_) / "tmp";
  // When temporary files are kept, the output hook never runs, even for a finished archive.
  if (!delete_processed_temp_files_) {
    kLog.info(fmt::format("keep processed files in '{}' folder", tmp_folder.string()));
  } else {
    // Only this run's own folder: another collection into the same output may be working in
    // "tmp" right now.
    remove_workspace_folder(workspace_folder_);
    // Without compression `archived` stays false, so the output hook is skipped.
    if (!output_script_.empty() && archived) {
      const fs::path archive = archiver.archive_path();
      run_hook(output_script_, archive.string());
      // Deleted after the hook has run, whether or not the hook succeeded.
      if (delete_compressed_file_) {
        std::error_code ec;
        fs::remove(archive, ec);
        if (ec) throw std::runtime_error(fmt::format("Cannot remove '{}': {}", archive.string(), ec.message()));
      }
    }
  }
}

Value Workspace::results_document(const Value& results) const {
  Value doc = Value::object();
  // The labels come in the order processors were added; extra fields are copied last, so one named
  // like a built-in key replaces it.
  doc["workspaceIndex"] = workspace_index_;
  doc["workspaceFolder"] = workspace_folder_.string();
  Value labels = Value::array();
  for (const auto& p : log_processors_) labels.push_back(p->get_label());
  doc["labels"] = labels;
  doc["results"] = results;
  if (workspace_metadata_extra_fields_.is_object())
    for (const auto& [key, value] : workspace_metadata_extra_fields_.items()) doc[key] = value;
  return doc;
}

void Workspace::write_additional_metadata() const {
  const fs::path path = workspace_folder_ / additional_workspace_metadata_file_name_;
  kLog.debug(fmt::format("Found additional workspace metadata, writing to {}", path.string()));
  // The index is inserted in its decimal form.
  Value filled = substitute(additional_workspace_metadata_, workspace_folder_.string(), std::to_string(workspace_index_));
  write_text_file(path, metadata_json(filled));
}

}  // namespace vela::gleanix
