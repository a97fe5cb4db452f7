// Group `gleanix`: the log-bundle collector launcher.
#include <optional>
#include <string>
#include <vector>

#include "cli/groups.hpp"
#include "gleanix/gleanix.hpp"

namespace vela::cli {
namespace {

// ---- Operations: each command's call into its module. ----

// labels: the --label values joined with ",", or nothing; times in milliseconds since the epoch.
void collect(const std::string& config, const std::optional<std::string>& labels,
             const std::optional<double>& start_time, const std::optional<double>& end_time, bool dry_run) {
  gleanix::run(config, labels, start_time, end_time, dry_run);
}

// ---- Command line ----

std::optional<std::string> join_labels(const std::vector<std::string>& labels) {
  // No labels gives nullopt rather than an empty string, so run receives no filter at all instead
  // of an empty one.
  if (labels.empty()) return std::nullopt;
  std::string joined;
  // A comma goes before every label after the first: {"logs", "audit"} becomes "logs", then
  // "logs,audit".
  for (const auto& label : labels) joined += (joined.empty() ? "" : ",") + label;
  return joined;
}

}  // namespace

void add_gleanix_commands(CommandTree& tree, CLI::App& group) {
  // Local to this function. One instance is made per call and shared with the action lambda, which
  // keeps it alive after the options have been bound to its fields.
  struct Args {
    std::string config;
    std::vector<std::string> labels;
    std::optional<double> start_time, end_time;
    bool dry_run = false;
  };
  auto a = std::make_shared<Args>();
  Command cmd = tree.command(group, "collect", "Collect files based on a configuration");
  cmd.option("--config,-c", a->config, "Path to gleanix configuration", {.required = true, .path = true});
  cmd.multiple("--label,-l", a->labels, "Label for filtering file type for collection (multiple)");
  // Parsed as a decimal into an optional double, so an absent time stays empty and reaches run as
  // nullopt.
  cmd.decimal("--start-time,-s", a->start_time,
              "Start (last modified) datestamp (epoh unix format) for the monitored logs");
  cmd.decimal("--end-time,-e", a->end_time,
              "End (creation) datestamp (epoh unix format) for the monitored logs (epoh unix format)");
  // A plain flag, false unless --dry-run is present.
  cmd.flag("--dry-run", a->dry_run,
           "Check and print what the native collector would collect, without writing anything");
  // Labels are joined only here, when the action runs, after parsing has filled a->labels.
  cmd.action([a] { collect(a->config, join_labels(a->labels), a->start_time, a->end_time, a->dry_run); });
}

}  // namespace vela::cli
