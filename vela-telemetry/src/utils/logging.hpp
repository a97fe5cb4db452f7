#pragma once
// Process-wide logging: info and above on standard output (message alone), debug and above in
// the rotating log file. Every module logs under its own dotted name, e.g. Logger("utils.connection").
#include <filesystem>
#include <string>
#include <string_view>

namespace vela::utils {

enum class LogLevel : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

struct LoggerSettings {
  std::string file_name = "vela-telemetry.log";
  std::filesystem::path directory = "/var/log/vela-telemetry";
  LogLevel file_level = LogLevel::Debug;
  bool console = true;
};

// Installs the console and file handlers, replacing earlier ones. Environment overrides apply.
void setup_logger(const LoggerSettings& settings = {});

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

// Names the calling thread in log records; the main thread is "MainThread".
void set_thread_name(std::string name);

}  // namespace vela::utils
