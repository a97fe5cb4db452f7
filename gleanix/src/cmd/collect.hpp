#pragma once
// The collect command: its flags as the parser delivers them, and the run from configuration to
// exit status.
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "models/error.hpp"

namespace gleanix::cmd {

inline constexpr const char* kMissingConfigError = "Configuration file argument is required!";

enum class FlagKind { Text, Integer, Switch };  // a switch takes no value

// One flag of a command: long name, one-letter alias (empty: none), kind, help text.
struct FlagSpec {
  const char* name;
  const char* alias;
  FlagKind kind;
  const char* usage;
};

// What the command-line parser needs to know of a command.
struct Command {
  const char* name;
  const char* usage;
  std::vector<FlagSpec> flags;  // in the order help shows them
};

// The collect command: its name, usage text and flags.
Command CollectCommand();

// The flag values of one collect run; empty strings and zero times when not given.
struct CollectFlags {
  std::string config;
  std::string labels;
  int64_t startTime = 0;  // milliseconds since the Unix epoch, 0 = no bound
  int64_t endTime = 0;
  bool dryRun = false;      // plan and check only; nothing is written
  bool noProgress = false;  // no progress line even on a terminal
};

// Set to any non-empty value, switches the progress line off like --no-progress.
inline constexpr const char* kNoProgressVariable = "GLEANIX_NO_PROGRESS";

// The collect action: loads the configuration, gathers and processes the files. Progress lines
// go to `out`; the returned error is the run's failure text. `invocationName` is the program's
// first argument, which locates the executable folder.
models::MaybeError Collect(const CollectFlags& flags, const std::string& invocationName, std::ostream& out);

// Labels from the comma-separated flag: split at every comma, nothing trimmed; none when empty.
std::vector<std::string> SplitLabels(const std::string& labels);

// A compact duration with unit letters: "850ms", "1m4.25s", "2h0m1s", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds elapsed);

}  // namespace gleanix::cmd
