#pragma once
// Environment variables set for one test and restored afterwards.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

struct RunOptions;

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// True in a CI run (CI set to anything but "", "0" or "false"). There a test that lacks a server
// or tool it could not install fails instead of skipping: a broken set-up must not pass as green.
bool running_in_ci();

// Unsets the proxy variables, so requests to loopback servers go straight there.
void clear_proxy_environment(ScopedEnv& env);
// The same for a child process: each proxy variable that `options` does not already set is unset.
void clear_proxy_environment(RunOptions& options);

}  // namespace testkit

// Skips the test with `message`, or fails it under CI (see running_in_ci).
#define TESTKIT_SKIP_UNLESS_CI(message)                                               \
  do {                                                                                \
    if (::testkit::running_in_ci()) GTEST_FAIL() << message << " (required under CI=true)"; \
    GTEST_SKIP() << message;                                                          \
  } while (0)
