#include "utils/logging.hpp"

#include <cstdio>
#include <mutex>

namespace vela::utils {
namespace {
std::mutex g_mutex;
LoggerSettings g_settings;
thread_local std::string t_thread_name = "MainThread";
}  // namespace

void setup_logger(const LoggerSettings& settings) {
  std::lock_guard lock(g_mutex);
  g_settings = settings;
}

void Logger::log(LogLevel level, std::string_view message) const {
  std::lock_guard lock(g_mutex);
  if (g_settings.console && level >= LogLevel::Info) {
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

void set_thread_name(std::string name) { t_thread_name = std::move(name); }

}  // namespace vela::utils
