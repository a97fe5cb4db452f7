/*
 * Defines the collect command's flag table, the label splitter, the duration formatter and the
 * collect run itself. Collect checks the configuration path, resolves the executable folder from
 * the invocation name, parses the configuration, then hands it either to the dry run or to the
 * real collection with an optional progress line. Both paths print the elapsed time measured from
 * after parsing; failures come back as an Error for Run to print.
 */
#include "cmd/collect.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "models/models.hpp"
#include "models/paths.hpp"
#include "processor/collect_files.hpp"
#include "processor/progress.hpp"

namespace gleanix::cmd {

using models::Error;

Command CollectCommand() {
  // Built anew on each call; the long names are what parseCollectFlags compares to choose the
  // CollectFlags field, and an empty alias means the flag has none.
  return Command{"collect",
                 "Collect, archive and redact files based on configuration",
                 {
                     {"config", "c", FlagKind::Text, "YAML configuration file for file collection"},
                     {"labels", "l", FlagKind::Text, "Comma separated labels for filtering"},
                     {"start-time", "s", FlagKind::Integer, "Unix epoh start timestamp for filtering files"},
                     {"end-time", "e", FlagKind::Integer, "Unix epoh end timestamp for filtering files}"},
                     {"dry-run", "", FlagKind::Switch,
                      "Show the plan (workspaces, labels, files, archives) after the checks, write nothing"},
                     {"no-progress", "", FlagKind::Switch,
                      "No progress line on a terminal (also: GLEANIX_NO_PROGRESS set to any value)"},
                 }};
}

std::vector<std::string> SplitLabels(const std::string& labels) {
  std::vector<std::string> out;
  if (labels.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = labels.find(',', start);
    // Every comma splits, so "a,,b" gives "a", "" and "b", and "a," ends with an empty label.
    out.push_back(labels.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {

// Writes the fraction digits of v % 10^precision before `end`, trailing zeros dropped (with a
// leading '.' when any digit remains); returns v / 10^precision.
uint64_t prependFraction(std::string& text, uint64_t v, int precision) {
  std::string digits;
  bool significant = false;
  // Reads digits from the least significant end; e.g. v=1500000, precision 6: five zeros are
  // dropped, "5" is kept, ".5" goes before "ms" and 1 is returned, giving "1.5ms".
  for (int i = 0; i < precision; ++i) {
    const uint64_t digit = v % 10;
    significant = significant || digit != 0;
    if (significant) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (significant) text.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds elapsed) {
  int64_t ns = elapsed.count();
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  // Negation in unsigned arithmetic, so even the most negative count has a magnitude.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string text;
  if (u < 1000000000ULL) {
    // Below a second: the largest unit below it that keeps a whole part.
    int precision = 0;
    if (u < 1000ULL) {
      text = "ns";
    } else if (u < 1000000ULL) {
      text = "\xC2\xB5s", precision = 3;
    } else {
      text = "ms", precision = 6;
    }
    u = prependFraction(text, u, precision);
    text.insert(0, std::to_string(u));
  } else {
    text = "s";
    // Example 64.25 s: the fraction gives ".25s" and leaves 64; 64 % 60 = 4 gives "4.25s", then 1
    // minute gives "1m4.25s".
    u = prependFraction(text, u, 9);
    text.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      // Once hours are present minutes are shown even when zero: 3601 s is "1h0m1s"; hours are
      // never folded into days.
      text.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) text.insert(0, std::to_string(u) + "h");
    }
  }
  return negative ? "-" + text : text;
}

models::MaybeError Collect(const CollectFlags& flags, const std::string& invocationName, std::ostream& out) {
  if (flags.config.empty()) return Error{kMissingConfigError};
  struct stat status {};
  // Only a missing file is reported here; other stat failures are left for the configuration
  // parser to report.
  if (::stat(flags.config.c_str(), &status) != 0 && errno == ENOENT) {
    return Error{"Configuration error: " + models::SystemErrorText("stat", flags.config, ENOENT)};
  }
  const std::vector<std::string> labels = SplitLabels(flags.labels);
  auto executableDir = models::AbsolutePath(models::DirName(invocationName));
  if (!executableDir) return executableDir.error();
  auto config = models::ParseCollectorConfig(flags.config, executableDir.value());
  if (!config) return config.error();

  // Started after parsing, so the printed time leaves out loading the configuration.
  const auto started = std::chrono::steady_clock::now();
  if (flags.dryRun) {
    out << "Dry run: nothing is written." << std::endl;
    auto err = processor::DryRun(std::move(config).value(), labels, flags.startTime, flags.endTime, out);
    if (err) return err;
    out << "DRY RUN - Execution time: " << FormatDuration(std::chrono::steady_clock::now() - started) << std::endl;
    return std::nullopt;
  }
  const char* quiet = std::getenv(kNoProgressVariable);
  // An empty GLEANIX_NO_PROGRESS counts as unset; the progress line goes to standard error, apart
  // from `out`.
  if (!flags.noProgress && !(quiet && *quiet)) processor::EnableProgress(STDERR_FILENO);
  out << "Starting file collection." << std::endl;
  const auto err = processor::CollectFiles(std::move(config).value(), labels, flags.startTime, flags.endTime);
  const std::string elapsed = FormatDuration(std::chrono::steady_clock::now() - started);
  // The time is printed on failure too; the error itself is returned for the caller to print.
  if (err) {
    out << "FAILED - Execution time: " << elapsed << std::endl;
    return err;
  }
  out << "SUCCESS - Execution time: " << elapsed << std::endl;
  return std::nullopt;
}

}  // namespace gleanix::cmd
