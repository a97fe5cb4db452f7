/*
 * Carries out one collect run. run loads the YAML configuration; when its "collector" mapping
 * names no log forwarder and the native program exists, run hands the whole run to that program
 * and ends the process with its status through utils::ExitRequest. Otherwise run_fallback collects
 * in-process: it validates the mapping and gathers a CollectedFilesHolder for each "files" entry.
 * It then checks free disk space, spreads one LogProcessor per holder over Workspace objects sized
 * by "workspaceLimitBytes", and processes them in order. UnfinishedWorkspaces and the stop
 * handlers ensure that a run cut short by an error or a signal leaves its workspace folders
 * removed.
 */
#include "gleanix/launcher.hpp"

#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "gleanix/collected_files.hpp"
#include "gleanix/event_processor.hpp"
#include "gleanix/file_anonymizer.hpp"
#include "gleanix/gleanix.hpp"
#include "gleanix/log_processor.hpp"
#include "gleanix/paths.hpp"
#include "gleanix/workspace.hpp"
#include "utils/exit_request.hpp"
#include "utils/host_name.hpp"
#include "utils/json_writer.hpp"
#include "utils/logging.hpp"
#include "utils/process_env.hpp"
#include "utils/program_runner.hpp"
#include "utils/stop_signal.hpp"

namespace vela::gleanix {
namespace fs = std::filesystem;
namespace {

const utils::Logger kLog("gleanix.collector");

// Converts a millisecond time to the integer text the native program takes. The 9.2e18 bound keeps
// the value below the long long limit (about 9.22e18), so the cast is defined; NaN and infinities
// are refused the same way. For example, 1500.7 becomes "1500" and -2.5 becomes "-2".
std::string time_argument(double value, const char* what) {
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18)
    throw std::runtime_error(fmt::format("Invalid {}: {}", what, value));
  return std::to_string(static_cast<long long>(value));  // truncated toward zero
}

// Local time as year-month-day-hour-minute-second-microseconds.
std::string timestamp_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The sub-second part is taken from the same time point as secs, so the two fields agree;
  // 12345678901234567 microseconds since the epoch gives 234567.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm local{};
  ::localtime_r(&secs, &local);
  char text[32];
  // The pattern yields 19 characters, which leaves room in the 32-byte buffer. The microseconds
  // are then appended, zero-padded to six digits, so 42 becomes "-000042".
  std::strftime(text, sizeof text, "%Y-%m-%d-%H-%M-%S", &local);
  return fmt::format("{}-{:06d}", text, micros);
}

// Splits on every comma and keeps empty pieces: "a,,b" gives {"a", "", "b"} and "a," gives {"a",
// ""}. An absent or empty string gives no labels, which LogProcessor treats as every label.
std::vector<std::string> split_labels(const std::optional<std::string>& labels) {
  std::vector<std::string> out;
  if (!labels || labels->empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = labels->find(',', start);
    out.push_back(labels->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Removes the run's workspace folders unless the run finished with them: a run that ends early
// (an error, a stop) leaves no copies behind, redacted or not yet.
class UnfinishedWorkspaces {
 public:
  UnfinishedWorkspaces() = default;
  // Copying is deleted so that one object owns the list and each folder is removed at most once.
  UnfinishedWorkspaces(const UnfinishedWorkspaces&) = delete;
  UnfinishedWorkspaces& operator=(const UnfinishedWorkspaces&) = delete;
  // Removal errors are logged rather than thrown, because this destructor also runs while an
  // exception from the run is propagating, and a second exception escaping it would end the
  // process.
  ~UnfinishedWorkspaces() {
    for (const auto& folder : folders_) {
      try {
        remove_workspace_folder(folder);
      } catch (const std::exception& e) {
        kLog.error(e.what());
      }
    }
  }
  void add(fs::path folder) { folders_.push_back(std::move(folder)); }
  // Called once every workspace has been processed; clearing the list is what keeps the finished
  // folders on disk.
  void finished() { folders_.clear(); }

 private:
  std::vector<fs::path> folders_;
};

// Refuses the run when the output location's file system lacks room for the gathered bytes times
// "requiredDiskSpaceRatio" (default 1.0); "checkDiskSpace" defaults to enabled.
void check_disk_space(const Config& collector, const fs::path& output_location, unsigned long long collected) {
  if (!collector.get_bool_key("checkDiskSpace", true)) {
    kLog.debug("disk space check is disabled");
    return;
  }
  kLog.debug("disk space check is enabled");
  struct statvfs vfs;
  if (::statvfs(output_location.c_str(), &vfs) != 0)
    throw std::runtime_error(fmt::format("Cannot read the free space of '{}': {}", output_location.string(), std::strerror(errno)));
  // f_bavail counts the blocks available to unprivileged processes, measured in units of f_frsize.
  const unsigned long long free_space = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  const double ratio = to_float(collector.get_float_key("requiredDiskSpaceRatio", 1.0), "requiredDiskSpaceRatio");
  const double required_exact = static_cast<double>(collected) * ratio;
  // Saturates at LLONG_MAX instead of overflowing the cast. For example, 2,000,000 gathered bytes
  // with a ratio of 1.5 require 3,000,000; with 2,500,000 bytes free, the run logs the shortfall
  // and ends with status 1.
  const long long required = required_exact >= 9.2e18 ? LLONG_MAX : static_cast<long long>(required_exact);
  // A ratio of zero or below makes required at most zero, which passes the check whatever the free
  // space.
  if (required > 0 && static_cast<unsigned long long>(required) > free_space) {
    kLog.error(fmt::format("there is not enough free space for file collection - free space: {}, required space: {}",
                           free_space, required));
    throw utils::ExitRequest{1};
  }
  kLog.debug(fmt::format("free disk space: {}, required disk space: {}", free_space, required));
}

}  // namespace

// Zero times are treated like absent ones and omitted, and the labels are passed on as the joined
// text given. For example, labels "a,b" and start 1500 give {program, "collect", "--config", path,
// "--labels", "a,b", "--start-time", "1500"}.
std::vector<std::string> native_command(const fs::path& program, const std::string& config_path,
                                        const std::optional<std::string>& labels, std::optional<double> start_time,
                                        std::optional<double> end_time, bool dry_run) {
  std::vector<std::string> argv{program.string(), "collect", "--config", config_path};
  if (labels && !labels->empty()) {
    argv.push_back("--labels");
    argv.push_back(*labels);
  }
  if (start_time && *start_time != 0) {
    argv.push_back("--start-time");
    argv.push_back(time_argument(*start_time, "start time"));
  }
  if (end_time && *end_time != 0) {
    argv.push_back("--end-time");
    argv.push_back(time_argument(*end_time, "end time"));
  }
  if (dry_run) argv.push_back("--dry-run");
  return argv;
}

std::string native_library_path(const std::optional<std::string>& current) {
  if (!current || current->empty()) return kNativeLibraryFolder;
  return *current + ":" + kNativeLibraryFolder;
}

// Keeps every entry except LD_LIBRARY_PATH and appends the rebuilt one, so the result holds
// exactly one LD_LIBRARY_PATH entry.
std::vector<std::string> native_environment() {
  const std::string name = "LD_LIBRARY_PATH";
  std::vector<std::string> environment;
  for (auto& entry : utils::process_env::entries())
    if (entry.compare(0, name.size() + 1, name + "=") != 0) environment.push_back(std::move(entry));
  environment.push_back(name + "=" + native_library_path(utils::process_env::get(name)));
  return environment;
}

// Negative durations count as zero. Whole days are split off first, so the hour field stays below
// 24: 90061.5 seconds gives "1 day, 1:01:01.500000", and 2 days plus 5 seconds gives "2 days,
// 0:00:05".
std::string format_elapsed(std::chrono::microseconds elapsed) {
  long long us = elapsed.count();
  if (us < 0) us = 0;
  long long total_secs = us / 1000000;
  long long micros = us % 1000000;
  long long days = total_secs / 86400;
  long long rest = total_secs % 86400;
  std::string text = fmt::format("{}:{:02d}:{:02d}", rest / 3600, (rest / 60) % 60, rest % 60);
  if (micros) text += fmt::format(".{:06d}", micros);
  if (days) text = fmt::format("{} day{}, {}", days, days == 1 ? "" : "s", text);
  return text;
}

bool run_fallback(const Value& collector_mapping, const std::vector<std::string>& requested_labels,
                  std::optional<double> start_time, std::optional<double> end_time, const FallbackOptions& options) {
  Config collector(collector_mapping);
  // SIGTERM and SIGINT stop the run between files and steps, so it can remove its workspace
  // (with copies not yet redacted) instead of dying with it on disk.
  utils::install_stop_handlers();
  kLog.debug(fmt::format("Run with config: {}", utils::dump_json(nlohmann::ordered_json(collector.mapping()), utils::JsonLayout::tight())));
  Value output_value = collector.get_str_key("outputLocation");
  if (output_value.is_null()) throw std::runtime_error("Configuration 'outputLocation' is required");
  const std::string output_location = to_text(output_value);
  Value files = collector.get_key("files");
  // "files" must be present, but a null value is accepted; it gathers nothing, so the run ends
  // with false below.
  if (!collector.has("files")) throw std::runtime_error("Configuration 'files' is required");
  if (!files.is_null() && !files.is_array()) throw std::runtime_error("Configuration 'files' must be a list");
  Value limit_value = collector.get_int_key("workspaceLimitBytes");
  std::optional<double> workspace_limit;
  // When the limit is set, it changes the folder layout: folders get "-0", "-1" suffixes, and
  // temp_folder itself is not created here.
  if (!limit_value.is_null()) workspace_limit = to_float(limit_value, "workspaceLimitBytes");

  std::string host = options.host_name ? options.host_name() : utils::qualified_host_name();
  // Dots become dashes so the host reads as one name inside the folder and archive name;
  // "db1.lab.local" becomes "db1-lab-local".
  std::replace(host.begin(), host.end(), '.', '-');
  const std::string zipfile_name = timestamp_now() + "-" + host;
  // The workspace lives under "tmp" in the absolute, normalized output location, named by
  // timestamp and host, so runs started in different microseconds on one host get different
  // folders.
  const fs::path temp_folder = fs::absolute(output_location).lexically_normal() / "tmp" / zipfile_name;

  std::unique_ptr<EventProcessor> event_processor;
  // The forwarder is built only when configured. It is shared by every LogProcessor through a raw
  // pointer while this unique_ptr keeps ownership, so it outlives all the workspaces; close is
  // called on both normal return paths.
  if (collector.has("fluentProcessor")) event_processor = std::make_unique<EventProcessor>(collector.mapping().at("fluentProcessor"));

  UnfinishedWorkspaces unfinished;
  // With no limit, the single workspace folder is created up front and registered at once, so any
  // exception thrown later in this function unwinds through unfinished and removes it.
  if (!workspace_limit) {
    create_workspace_folder(temp_folder);
    unfinished.add(temp_folder);
  }
  create_folders(output_location);

  // An absent key means sorting by date; a present key is read as given.
  const bool sort_files_by_date = !collector.has("sortFilesByDate") || collector.get_bool_key("sortFilesByDate");
  std::vector<std::shared_ptr<const CollectedFilesHolder>> holders;
  if (files.is_array()) {
    for (const auto& entry : files) {
      if (!entry.is_object()) throw std::runtime_error(fmt::format("Configuration 'files' entry is not a mapping: {}", to_text(entry)));
      auto holder = std::make_shared<const CollectedFilesHolder>(entry, start_time, end_time, sort_files_by_date);
      // An entry that gathered no file gets no LogProcessor and adds nothing to the size totals.
      if (holder->get_files().empty()) {
        kLog.debug(fmt::format("Skipping adding collected files for label: {}", holder->get_label()));
      } else {
        kLog.debug(fmt::format("Process collected files for label {}.", holder->get_label()));
        holders.push_back(std::move(holder));
      }
    }
  }
  if (holders.empty()) {
    kLog.info("Not found anything to process.");
    if (event_processor) event_processor->close();
    return false;
  }

  unsigned long long collected = 0;
  for (const auto& h : holders) collected += h->get_total_size();
  // The check runs before any copying, on the summed sizes of all holders.
  check_disk_space(collector, output_location, collected);

  // FallbackOptions lets a caller replace the script and the host name; empty values pick the
  // defaults.
  const fs::path script = options.substitution_script.empty() ? default_substitution_script() : options.substitution_script;
  std::vector<Workspace> workspaces;
  if (!workspace_limit) {
    kLog.debug("Use only 1 workspace as 'workspaceLimitBytes' is not set.");
    workspaces.emplace_back(temp_folder, zipfile_name, collector, 0);
  } else {
    kLog.debug("Configuration 'workspaceLimitBytes' is set, workspace index will be used for workspace folders.");
    workspaces.emplace_back(temp_folder.string() + "-0", zipfile_name + "-0", collector, 0);
  }
  // Each holder's processor joins the current last workspace. Once the sizes added since the last
  // split pass the limit, a new workspace with the next index starts and the total restarts at
  // zero. For example, with a limit of 100 and sizes 60, 50 and 30, the first two go to workspace
  // 0 (total 110 passes the limit) and the third goes to workspace 1. The last holder never opens
  // a new workspace, so none is left empty, and a workspace can exceed the limit by the holder
  // that crossed it.
  int index = 0;
  double running_total = 0;
  for (size_t i = 0; i < holders.size(); ++i) {
    workspaces.back().add_log_processor(
        std::make_shared<LogProcessor>(holders[i], collector, requested_labels, event_processor.get(), script));
    if (workspace_limit && i + 1 < holders.size()) {
      running_total += static_cast<double>(holders[i]->get_total_size());
      if (running_total > *workspace_limit) {
        ++index;
        workspaces.emplace_back(fmt::format("{}-{}", temp_folder.string(), index), fmt::format("{}-{}", zipfile_name, index),
                                collector, index);
        kLog.debug(fmt::format("Increased workspace folder index will be used if needed: {}", index));
        running_total = 0;
      }
    }
  }
  // Every folder is registered before the first one is processed, so a stop or error in any
  // workspace removes them all.
  for (const auto& workspace : workspaces) unfinished.add(workspace.get_workspace_folder());
  for (auto& workspace : workspaces) {
    // Checking between workspaces lets SIGTERM or SIGINT end the run with CollectionStopped, which
    // unwinds through unfinished.
    stop_if_requested();
    workspace.process();
  }
  // Reached only when every workspace was processed without throwing.
  unfinished.finished();
  if (event_processor) event_processor->close();
  return true;
}

void run(const std::string& config_path, const std::optional<std::string>& labels, std::optional<double> start_time,
         std::optional<double> end_time, bool dry_run) {
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string> requested_labels = split_labels(labels);
  const Value document = load_yaml_file(config_path);

  // A document that is not a mapping, or that lacks "collector", collects nothing but still logs
  // the execution time.
  if (document.is_object() && document.contains("collector")) {
    const Value& collector = document.at("collector");
    // A null "collector" passes this check.
    if (!collector.is_null() && !collector.is_object())
      throw std::runtime_error(fmt::format("Configuration 'collector' in '{}' must be a mapping", config_path));
    const bool forwarding = collector.is_object() && collector.contains("fluentProcessor");
    std::error_code ec;
    // A configured forwarder always runs in-process, even when the native program is installed. An
    // error while checking for the program sets ec and counts as not installed.
    const bool native = !forwarding && fs::exists(kNativeProgram, ec);
    if (native) {
      auto command = native_command(kNativeProgram, config_path, labels, start_time, end_time, dry_run);
      // Ends this process with the native program's status; nothing after this line runs on that
      // path.
      throw utils::ExitRequest{utils::hand_over_to_program(command, native_environment())};
    }
    // Only the native collector can show a plan without collecting: never collect instead.
    if (dry_run && forwarding)
      throw std::runtime_error("--dry-run: a collection with 'fluentProcessor' runs in-process, which has no dry run");
    if (dry_run)
      throw std::runtime_error(fmt::format("--dry-run: the native collector {} is not installed, and the in-process "
                                           "collection has no dry run", kNativeProgram.string()));
    // A run that found nothing to process returns without logging the execution time.
    if (!run_fallback(collector, requested_labels, start_time, end_time)) return;
  } else {
    kLog.warning(fmt::format("No 'collector' mapping in '{}': nothing to collect", config_path));
  }
  // steady_clock is used so that clock changes during the run do not distort the elapsed time.
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  kLog.info(fmt::format("Execution time: {}", format_elapsed(elapsed)));
}

}  // namespace vela::gleanix
