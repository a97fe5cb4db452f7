#pragma once
// Runs the built program the way a user does: in a working directory of its own, with its log
// folder pointed at a fresh temp folder so tests can read what was logged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace vela::cli::e2e {

struct Outcome {
  testkit::RunResult result;
  std::string log;  // the log file's content ("" when it was not written)
};

class CliTest : public ::testing::Test {
 protected:
  testkit::TempDir work{"vela-cli"};
  testkit::TempDir logs{"vela-logs"};
  testkit::RunOptions options() const {
    testkit::RunOptions o;
    o.cwd = work.path();
    o.env["VELA_TELEMETRY_LOGGER_DIR"] = logs.path().string();
    o.env["VELA_TELEMETRY_LOGGER_FILENAME"] = std::nullopt;
    o.env["VELA_TELEMETRY_CONSOLE_LOGGING"] = std::nullopt;
    o.env["GOOGLE_APPLICATION_CREDENTIALS"] = std::nullopt;
    return o;
  }
  Outcome run(std::vector<std::string> args, testkit::RunOptions o, const std::string& program = "vela-telemetry") const {
    args.insert(args.begin(), testkit::bin(program).string());
    Outcome r{testkit::run(args, o), ""};
    auto log = logs / "vela-telemetry.log";
    if (std::filesystem::exists(log)) r.log = testkit::read_file(log);
    return r;
  }
  Outcome run(std::vector<std::string> args) const { return run(std::move(args), options()); }
};

// "a b c" -> {"a", "b", "c"}
inline std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace vela::cli::e2e
