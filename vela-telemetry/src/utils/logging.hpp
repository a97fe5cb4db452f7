#pragma once
// Process-wide logging: info and above on standard output (message alone), debug and above in
// the rotating log file. Every module logs under its own dotted name, e.g. Logger("utils.connection").
//
// The handlers are the one piece of global state here. setup_logger() installs them once at
// start-up; until then records of info and above go to standard output and nothing to a file.
// The log file is opened at the first record that reaches it, so a run that logs nothing (a
// usage error, --version) never touches it. Several processes may append to the same file: each
// record is one write() on an O_APPEND descriptor, and whichever process finds the file full
// rolls it over (under an advisory lock, so two processes never roll over the same file twice).
// When the file cannot be opened (a log folder that exists but is not writable, or a symbolic
// link where the file should be: it is never followed), file logging is switched off for the
// rest of the process with one error line on standard error; the command
// itself goes on and its console output is unchanged.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vela::utils {

enum class LogLevel : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL".
std::string_view level_name(LogLevel level);

// The log file rolls over before a record would bring it to this size ...
inline constexpr std::uintmax_t LOG_FILE_MAX_BYTES = 10485760;
// ... keeping this many numbered backups (file.1 the newest, file.10 the oldest).
inline constexpr int LOG_FILE_BACKUP_COUNT = 10;

inline constexpr const char* LOGGER_FILENAME_ENV = "VELA_TELEMETRY_LOGGER_FILENAME";
inline constexpr const char* LOGGER_DIR_ENV = "VELA_TELEMETRY_LOGGER_DIR";
inline constexpr const char* CONSOLE_LOGGING_ENV = "VELA_TELEMETRY_CONSOLE_LOGGING";

struct LoggerSettings {
  // Empty: the root logger, which every module's logger feeds. A dotted name ("doctor") limits
  // the handlers to that logger and the loggers below it ("doctor.network").
  std::string logger_name;
  std::string file_name = "vela-telemetry.log";
  std::filesystem::path directory = "/var/log/vela-telemetry";
  LogLevel file_level = LogLevel::Debug;
  bool console = true;
  std::uintmax_t max_bytes = LOG_FILE_MAX_BYTES;
  int backup_count = LOG_FILE_BACKUP_COUNT;
};

// Installs the console and file handlers, replacing earlier ones. Environment overrides apply:
// VELA_TELEMETRY_LOGGER_FILENAME and VELA_TELEMETRY_LOGGER_DIR replace the file name and folder;
// any non-empty VELA_TELEMETRY_CONSOLE_LOGGING switches the console off. A folder that does not
// exist puts the file in the current working directory.
void setup_logger(const LoggerSettings& settings = {});

// The file that records go to after setup_logger() (empty before it).
std::filesystem::path log_file_path();

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void log(LogLevel level, std::string_view message) const;
  void debug(std::string_view message) const { log(LogLevel::Debug, message); }
  void info(std::string_view message) const { log(LogLevel::Info, message); }
  void warning(std::string_view message) const { log(LogLevel::Warning, message); }
  void error(std::string_view message) const { log(LogLevel::Error, message); }
  void critical(std::string_view message) const { log(LogLevel::Critical, message); }

 private:
  std::string name_;
};

// Names the calling thread in log records; the main thread is "MainThread", other threads that
// were not named are "Thread-1", "Thread-2", ... in the order they first log.
void set_thread_name(std::string name);
const std::string& thread_name();

// One log-file line without its line end: "2024-01-31 12:00:00,123 - name - INFO - MainThread - msg".
std::string format_record(std::string_view logger_name, LogLevel level, std::string_view message);

}  // namespace vela::utils
