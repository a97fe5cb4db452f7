#pragma once
// Runs a program as a child process: argument vector only, no shell, both streams captured.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

struct RunOptions {
  std::filesystem::path cwd;                              // empty: inherit
  std::map<std::string, std::optional<std::string>> env;  // value set, or nullopt to unset
  bool clear_env = false;                                 // start from an empty environment
  std::string stdin_data;
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::string argv0;                                      // name the program sees (defaults to argv[0])
};

struct RunResult {
  int exit_code = -1;     // exit status, or -1 when killed by a signal
  int signal = 0;         // terminating signal, 0 when it exited
  bool timed_out = false;
  std::string out;
  std::string err;
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Path of a program built into build/bin.
std::filesystem::path bin(const std::string& name);
// Path below the source tree.
std::filesystem::path source(const std::string& relative);

// Splits text into lines, dropping the final empty piece after a trailing newline.
std::vector<std::string> lines(const std::string& text);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

}  // namespace testkit
