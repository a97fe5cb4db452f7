/*
 * Reports whether the environment marks a CI run, and lets a test change the environment and get
 * it back. ScopedEnv saves each variable's former value, or its absence, before set() or unset()
 * changes it. clear_proxy_environment removes the proxy variables either from this process through
 * a ScopedEnv or from a child's RunOptions.
 */
#include "testkit/env.hpp"

#include <cstdlib>

#include "testkit/process.hpp"

namespace testkit {

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string value = ci;
  // Any non-empty value other than "0" or "false" counts as CI, e.g. "1" or "true".
  return !value.empty() && value != "0" && value != "false";
}

ScopedEnv::~ScopedEnv() {
  // Restores in reverse order, so a name changed twice ends with the value it had before the first
  // change.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  ::unsetenv(name.c_str());
  return *this;
}

namespace {

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

}  // namespace

void clear_proxy_environment(ScopedEnv& env) {
  for (const char* name : kProxyVariables) env.unset(name);
}

void clear_proxy_environment(RunOptions& options) {
  for (const char* name : kProxyVariables) options.env.emplace(name, std::nullopt);
}

}  // namespace testkit
