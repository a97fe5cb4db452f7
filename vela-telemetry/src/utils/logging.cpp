#include "utils/logging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "utils/process_env.hpp"
#include "utils/unique_fd.hpp"

namespace vela::utils {
namespace {

namespace fs = std::filesystem;

bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

// Appends records to one file, rolling it over by size. Several processes may share the file:
// before each record the descriptor is checked against the path (another process may have
// rolled the file over), and the size check, the roll-over and the write happen under an
// exclusive advisory lock on the current file.
class RotatingFile {
 public:
  RotatingFile(fs::path path, std::uintmax_t max_bytes, int backup_count)
      : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {}
  ~RotatingFile() { close_fd(); }
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  const fs::path& path() const { return path_; }

  void append(const std::string& line) {
    if (disabled_) return;
    if (!lock_current()) return;
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0 && max_bytes_ > 0 && backup_count_ > 0 && st.st_size > 0 &&
        static_cast<std::uintmax_t>(st.st_size) + line.size() >= max_bytes_) {
      roll_over();
      if (disabled_) return;
    }
    write_all(line);
    ::flock(fd_.get(), LOCK_UN);
  }

 private:
  bool open_fd() {
    // Never through a link: one planted where the log goes would have this process (often
    // root) append to whatever file the link names.
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd_) return true;
    int err = errno;
    disabled_ = true;
    std::string reason = err == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(err));
    std::string warning = "error: cannot write the log file " + path_.string() + " (" + reason +
                          "); file logging is off\n";
    ssize_t ignored = ::write(STDERR_FILENO, warning.data(), warning.size());
    (void)ignored;
    return false;
  }

  void close_fd() {
    fd_.reset();
  }

  // Locks the file that the path names now, reopening when another process rolled it over.
  bool lock_current() {
    for (int attempt = 0; attempt < 8; ++attempt) {
      if (!fd_ && !open_fd()) return false;
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
      struct stat by_fd {}, by_path {};
      if (::fstat(fd_.get(), &by_fd) == 0 && ::stat(path_.c_str(), &by_path) == 0 &&
          by_fd.st_ino == by_path.st_ino && by_fd.st_dev == by_path.st_dev)
        return true;
      ::flock(fd_.get(), LOCK_UN);
      close_fd();
    }
    // The file keeps moving under us; write to whatever we hold rather than lose the record.
    if (!fd_ && !open_fd()) return false;
    return true;
  }

  std::string backup_name(int n) const { return path_.string() + "." + std::to_string(n); }

  // file.9 -> file.10 (replacing it), ..., file -> file.1; then a fresh file, locked in turn.
  void roll_over() {
    for (int n = backup_count_ - 1; n >= 1; --n) {
      std::string from = backup_name(n);
      if (::access(from.c_str(), F_OK) == 0) ::rename(from.c_str(), backup_name(n + 1).c_str());
    }
    ::rename(path_.c_str(), backup_name(1).c_str());
    UniqueFd old = std::move(fd_);
    if (open_fd()) {
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    ::flock(old.get(), LOCK_UN);
  }

  void write_all(const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_.get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // disk full or similar: the record is lost, the command goes on
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  fs::path path_;
  std::uintmax_t max_bytes_;
  int backup_count_;
  UniqueFd fd_;
  bool disabled_ = false;
};

struct Handlers {
  std::string logger_name;  // empty: root
  bool console = true;
  LogLevel file_level = LogLevel::Debug;
  std::unique_ptr<RotatingFile> file;
};

std::mutex g_mutex;
Handlers g_handlers;  // before setup_logger(): console only, as documented in the header

std::atomic<int> g_thread_counter{0};
thread_local std::optional<std::string> t_thread_name;

bool feeds(const std::string& handler_logger, std::string_view logger) {
  if (handler_logger.empty() || handler_logger == "root") return true;
  if (logger.size() < handler_logger.size()) return false;
  if (logger.substr(0, handler_logger.size()) != handler_logger) return false;
  return logger.size() == handler_logger.size() || logger[handler_logger.size()] == '.';
}

std::string env_or(const char* name, std::string fallback) {
  return process_env::get(name).value_or(std::move(fallback));
}

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Critical: return "CRITICAL";
  }
  return "NOTSET";
}

void setup_logger(const LoggerSettings& settings) {
  std::string file_name = env_or(LOGGER_FILENAME_ENV, settings.file_name);
  fs::path directory = env_or(LOGGER_DIR_ENV, settings.directory.string());
  const auto console_env = process_env::get(CONSOLE_LOGGING_ENV);
  bool console = settings.console && !(console_env && !console_env->empty());

  std::error_code ec;
  fs::path file = fs::is_directory(directory, ec) ? directory / file_name : fs::path(file_name);

  std::lock_guard lock(g_mutex);
  g_handlers.logger_name = settings.logger_name;
  g_handlers.console = console;
  g_handlers.file_level = settings.file_level;
  g_handlers.file =
      std::make_unique<RotatingFile>(std::move(file), settings.max_bytes, settings.backup_count);
}

fs::path log_file_path() {
  std::lock_guard lock(g_mutex);
  return g_handlers.file ? g_handlers.file->path() : fs::path();
}

std::string format_record(std::string_view logger_name, LogLevel level, std::string_view message) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&secs, &local);
  char stamp[40];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(stamp + n, sizeof stamp - n, ",%03d", static_cast<int>(millis));

  std::string line;
  line.reserve(64 + logger_name.size() + message.size());
  line += stamp;
  line += " - ";
  line += logger_name.empty() ? std::string_view("root") : logger_name;
  line += " - ";
  line += level_name(level);
  line += " - ";
  line += thread_name();
  line += " - ";
  line += message;
  return line;
}

void Logger::log(LogLevel level, std::string_view message) const {
  std::lock_guard lock(g_mutex);
  if (!feeds(g_handlers.logger_name, name_)) return;
  if (g_handlers.console && level >= LogLevel::Info) {
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  if (g_handlers.file && level >= g_handlers.file_level) {
    std::string line = format_record(name_, level, message);
    line += '\n';
    g_handlers.file->append(line);
  }
}

void set_thread_name(std::string name) { t_thread_name = std::move(name); }

const std::string& thread_name() {
  if (!t_thread_name) {
    t_thread_name = is_main_thread() ? std::string("MainThread")
                                     : "Thread-" + std::to_string(++g_thread_counter);
  }
  return *t_thread_name;
}

}  // namespace vela::utils
