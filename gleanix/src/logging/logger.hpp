#pragma once
// The JSON-lines logger: one object per line with "level", "msg" and "time", written one entry at
// a time under the logger's lock. Failures to write never reach the caller: the entry is dropped.
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace gleanix::logging {

enum class Level { Debug = 0, Info = 1, Error = 2 };

// Where formatted entries go. Write receives one complete line, newline included.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
};

class Logger {
 public:
  // A logger that records entries at `threshold` and above into `writer` (null: discards all).
  explicit Logger(std::shared_ptr<Writer> writer, Level threshold = Level::Debug);

  void Log(Level level, std::string_view message);
  void Debug(std::string_view message) { Log(Level::Debug, message); }
  void Info(std::string_view message) { Log(Level::Info, message); }
  void Error(std::string_view message) { Log(Level::Error, message); }

  // fmt-style formatting: Debugf("Found file: {}", path).
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Debug)) Debug(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Info)) Info(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Error)) Error(fmt::format(f, std::forward<Args>(args)...));
  }

  bool enabled(Level level) const { return writer_ && level >= threshold_; }

 private:
  std::shared_ptr<Writer> writer_;
  Level threshold_;
  std::mutex mutex_;
};

// The log folder and file name of the program.
inline constexpr const char* kLogDirectory = "/var/log/vela-telemetry";

// The program's logger: threshold debug, nothing on the console, a rotating file writer on
// `fileName` inside `logDirectory` — or on the bare `fileName` (the working directory) when
// `logDirectory` does not exist at the time of the call.
std::shared_ptr<Logger> NewLogger(const std::string& fileName,
                                  const std::string& logDirectory = kLogDirectory);

// One log entry as written: {"level":"...","msg":"...","time":"02 Jan 06 15:04 MST"} and "\n".
std::string FormatEntry(Level level, std::string_view message, std::string_view time);
// The local time in the entry layout, e.g. "14 Dec 23 17:27 UTC".
std::string EntryTime();
// A JSON string literal, quotes included; <, > and & as \u003c, \u003e, \u0026; invalid UTF-8
// becomes U+FFFD.
std::string JsonQuote(std::string_view text);

}  // namespace gleanix::logging
