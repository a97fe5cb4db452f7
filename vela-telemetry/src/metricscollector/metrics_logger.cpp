/*
 * Writes metrics events as JSON. MetricsLogger appends one compact line per event through a
 * RotatingFileWriter, kept in a process-wide map under its channel name. MetricsStatusLogger
 * replaces a report file with the latest event, indented with sorted keys. EventOutputs picks a
 * NullProcessor for either output that is not configured.
 */
#include "metricscollector/metrics_logger.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "metricscollector/rotating_file_writer.hpp"
#include "utils/json_writer.hpp"
#include "utils/logging.hpp"
#include "utils/replacement_file.hpp"

namespace vela::metricscollector {
namespace {

// Channel name to its file writer: the one place that decides which file a name writes to.
struct Channels {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<RotatingFileWriter>> writers;
};

Channels& channels() {
  // A function-local static, built on first use and shared by every MetricsLogger in the process.
  static Channels instance;
  return instance;
}

std::shared_ptr<RotatingFileWriter> channel_writer(const std::string& name) {
  auto& c = channels();
  std::lock_guard lock(c.mutex);
  auto it = c.writers.find(name);
  // Returns a shared_ptr copy so the writer stays alive through the write even if the map entry is
  // replaced meanwhile; the lock covers only the lookup.
  return it == c.writers.end() ? nullptr : it->second;
}

}  // namespace

std::string event_line_text(const Json& event) { return utils::dump_json(event); }

std::string report_text(const Json& event) {
  utils::JsonLayout layout;
  layout.indent = 2;
  layout.sort_keys = true;
  return utils::dump_json(event, layout);
}

MetricsLogger::MetricsLogger(std::string name, const std::filesystem::path& path, std::uintmax_t max_bytes,
                             int backup_count)
    : name_(std::move(name)) {
  auto writer = std::make_shared<RotatingFileWriter>(path, max_bytes, backup_count);
  auto& c = channels();
  std::lock_guard lock(c.mutex);
  // A second logger with the same name replaces the writer, and earlier loggers of that name then
  // write through the new one.
  c.writers[name_] = std::move(writer);
}

void MetricsLogger::process(const Json& event) {
  const std::string line = event_line_text(event);
  if (auto writer = channel_writer(name_)) {
    try {
      writer->write(line + "\n");
    } catch (const std::exception& e) {
      // A write failure is reported on standard error and not rethrown, and the debug log line
      // below is still written.
      std::fprintf(stderr, "metrics log %s: %s\n", name_.c_str(), e.what());
    }
  }
  utils::Logger(name_).debug(line);
}

namespace {

std::unique_ptr<EventProcessor> event_writer_for(const std::optional<LoggerConfig>& logger) {
  if (!logger) return std::make_unique<NullProcessor>();
  return std::make_unique<MetricsLogger>(logger->name, logger->path, logger->max_bytes, logger->backup_count);
}

std::unique_ptr<EventProcessor> report_writer_for(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::make_unique<NullProcessor>();
  return std::make_unique<MetricsStatusLogger>(*path);
}

}  // namespace

EventOutputs::EventOutputs(const std::optional<LoggerConfig>& event_log,
                           const std::optional<std::filesystem::path>& report)
    : event_writer(event_writer_for(event_log)),
      report_writer(report_writer_for(report)),
      events_carry_cluster_details(event_log.has_value()) {}

void MetricsStatusLogger::process(const Json& event) { utils::replace_file(path_, report_text(event)); }

}  // namespace vela::metricscollector
