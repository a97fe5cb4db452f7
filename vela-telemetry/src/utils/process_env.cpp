/*
 * Routes every read and write of the environment variables, and of one process-wide CA bundle
 * path, through a single function-local mutex, so getenv, setenv, unsetenv and a copy of environ
 * never overlap. Values come back as copies taken while the lock is held, so no caller keeps a
 * pointer into the environment itself.
 */
#include "utils/process_env.hpp"

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace vela::utils::process_env {
namespace {
// getenv and setenv are not safe against each other; every access of this program goes through
// this lock.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
std::string g_ca_bundle;
}  // namespace

std::optional<std::string> get(const std::string& name) {
  std::lock_guard lock(env_mutex());
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set(const std::string& name, const std::string& value) {
  std::lock_guard lock(env_mutex());
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset(const std::string& name) {
  std::lock_guard lock(env_mutex());
  ::unsetenv(name.c_str());
}

std::vector<std::string> entries() {
  std::lock_guard lock(env_mutex());
  std::vector<std::string> out;
  // environ is walked under the same lock that set and unset take, so no entry changes while it is
  // copied; a null environ gives an empty list.
  for (char** entry = environ; entry && *entry; ++entry) out.emplace_back(*entry);
  return out;
}

std::optional<std::string> ca_bundle() {
  std::lock_guard lock(env_mutex());
  if (g_ca_bundle.empty()) return std::nullopt;
  return g_ca_bundle;
}

void set_ca_bundle(const std::string& path) {
  std::lock_guard lock(env_mutex());
  g_ca_bundle = path;
}

}  // namespace vela::utils::process_env
