#pragma once
// Where events and reports go. Every writer takes a JSON-ready mapping through one operation,
// process(); callers hold them as EventProcessor and never care which kind they have.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "metricscollector/config.hpp"

namespace vela::metricscollector {

using Json = nlohmann::ordered_json;

class EventProcessor {
 public:
  virtual ~EventProcessor() = default;
  virtual void process(const Json& event) = 0;
};

// Stands in when the configuration names no file: drops everything.
class NullProcessor : public EventProcessor {
 public:
  void process(const Json&) override {}
};

class RotatingFileWriter;

// Appends each event as one compact JSON line (non-ASCII as \u escapes) to a size-rotated file,
// and to the program's log at debug level under the channel's name. Records go to the writer
// that was built last under a name: a second MetricsLogger of the same name takes the channel
// over. Write failures are reported on standard error and never reach the caller.
class MetricsLogger : public EventProcessor {
 public:
  // Opens `path` for appending (created if missing); throws std::runtime_error when its folder
  // does not exist or the file cannot be opened.
  MetricsLogger(std::string name, const std::filesystem::path& path, std::uintmax_t max_bytes,
                int backup_count);
  void process(const Json& event) override;

 private:
  std::string name_;
};

// Replaces one report file with the event, indented by 2 with keys sorted, no final line break.
// The text goes to a temporary file beside the report that is renamed over it, so a reader
// never sees half a report and a failed write (a full disk) keeps the previous one whole.
// Failures are thrown to the caller.
class MetricsStatusLogger : public EventProcessor {
 public:
  explicit MetricsStatusLogger(std::filesystem::path path) : path_(std::move(path)) {}
  void process(const Json& event) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The event and report writers a configuration asks for: a MetricsLogger for a configured event
// log, a MetricsStatusLogger for a configured report, a NullProcessor for what is not
// configured. Events carry the cluster's details only when they are logged (the report holds
// them once).
struct EventOutputs {
  EventOutputs(const std::optional<LoggerConfig>& event_log, const std::optional<std::filesystem::path>& report);
  std::unique_ptr<EventProcessor> event_writer;
  std::unique_ptr<EventProcessor> report_writer;
  bool events_carry_cluster_details = false;
};

// The event line of a MetricsLogger and the text of a MetricsStatusLogger report.
std::string event_line_text(const Json& event);
std::string report_text(const Json& event);

}  // namespace vela::metricscollector
