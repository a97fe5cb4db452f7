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
#include "utils/unique_fd.hpp"

namespace vela::metricscollector {
namespace {

// Channel name to its file writer: the one place that decides which file a name writes to.
struct Channels {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<RotatingFileWriter>> writers;
};

Channels& channels() {
  static Channels instance;
  return instance;
}

std::shared_ptr<RotatingFileWriter> channel_writer(const std::string& name) {
  auto& c = channels();
  std::lock_guard lock(c.mutex);
  auto it = c.writers.find(name);
  return it == c.writers.end() ? nullptr : it->second;
}

std::runtime_error report_failure(const std::filesystem::path& path, int error) {
  return std::runtime_error("cannot write report " + path.string() + ": " + std::strerror(error));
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
  c.writers[name_] = std::move(writer);
}

void MetricsLogger::process(const Json& event) {
  const std::string line = event_line_text(event);
  if (auto writer = channel_writer(name_)) {
    try {
      writer->write(line + "\n");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "metrics log %s: %s\n", name_.c_str(), e.what());
    }
  }
  utils::Logger(name_).debug(line);
}

void replace_file(const std::filesystem::path& path, const std::string& text) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  utils::UniqueFd temp_fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!temp_fd) throw report_failure(path, errno);
  const int fd = temp_fd.get();
  auto fail = [&](int error) {
    temp_fd.reset();
    ::unlink(temp.c_str());
    return report_failure(path, error);
  };
  if (::fchmod(fd, 0644) != 0) throw fail(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw fail(n < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  // On the disk before it replaces the old report: a crash leaves the old or the new, whole.
  if (::fdatasync(fd) != 0) throw fail(errno);
  if (temp_fd.close() != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw report_failure(path, error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw report_failure(path, error);
  }
}

void MetricsStatusLogger::process(const Json& event) { replace_file(path_, report_text(event)); }

}  // namespace vela::metricscollector
