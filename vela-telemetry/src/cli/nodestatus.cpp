// Group `nodestatus`: node status reports through Salt and the monitor server.
#include <optional>
#include <string>
#include <vector>

#include "cli/groups.hpp"
#include "nodestatus/reports/monitor_config.hpp"
#include "nodestatus/reports/commands_worker.hpp"
#include "nodestatus/reports/salt_report.hpp"
#include "utils/program_runner.hpp"

namespace vela::cli {
namespace {

using nodestatus::NODESTATUS_DATA_DIR;
using nodestatus::NODESTATUS_MONITOR_CONFIG;

// ---- Operations: each command's call into its module. ----

// The monitor runs as a program of its own (see nodestatus/monitor/node_status_monitor.hpp), in
// this process's place.
void server(const std::string& config) {
  // The argument list holds the monitor program's path, resolved beside this executable, followed
  // by the config path with no option name before it.
  utils::replace_process_with({utils::program_beside_this_one(nodestatus::MONITOR_PROGRAM).string(), config});
}

// Unlike server, update runs inside this process.
void update(const std::string& config) { nodestatus::update(config); }

// Forwards every collect option unchanged; filters is empty when no --filter is given.
void collect(const std::string& directory, const std::vector<std::string>& filters,
             const std::string& ingestra_url, const std::optional<std::string>& ingestra_s3_url,
             const std::optional<std::string>& cloud_provider, bool pretty) {
  nodestatus::generate_salt_healthcheck(directory, filters, ingestra_url, ingestra_s3_url, cloud_provider, pretty);
}

// The three salt-ping operations differ only in the module function they call. Each passes true as
// the middle argument and the pretty flag last.
void salt_ping_local_master(const std::string& directory, bool pretty) {
  nodestatus::generate_local_salt_master_healthcheck(directory, true, pretty);
}

void salt_ping_minions(const std::string& directory, bool pretty) {
  nodestatus::generate_salt_minions_healthcheck(directory, true, pretty);
}

void salt_ping_all(const std::string& directory, bool pretty) {
  nodestatus::generate_salt_service_ping_healthcheck(directory, true, pretty);
}

// ---- Command line ----

void add_monitor_command(CommandTree& tree, CLI::App& group, const std::string& name,
                         const std::string& help, void (*run)(const std::string&)) {
  // Used for both server and update, whose operations share the void(const std::string&)
  // signature. The config string is held by a shared pointer, so the lambda still owns it after
  // this function returns.
  auto config = std::make_shared<std::string>();
  Command cmd = tree.command(group, name, help);
  cmd.option("--config,-c", *config, "Path to node status monitor configuration",
             {.required = true, .path = true, .default_value = NODESTATUS_MONITOR_CONFIG});
  // The function pointer is captured by value, so each command calls the operation it was
  // registered with.
  cmd.action([config, run] { run(*config); });
}

void add_salt_ping_command(CommandTree& tree, CLI::App& group, const std::string& name,
                           const std::string& help, void (*run)(const std::string&, bool)) {
  // The directory and the pretty flag are the whole option set of every salt-ping command.
  struct Args {
    std::string directory;
    bool pretty = false;
  };
  auto a = std::make_shared<Args>();
  Command cmd = tree.command(group, name, help);
  // Defaults to NODESTATUS_DATA_DIR, the same base folder that collect uses.
  cmd.option("--directory,-d", a->directory, "Base folder where the salt minion results are collected.",
             {.required = true, .path = true, .default_value = NODESTATUS_DATA_DIR});
  // Declared with -p directly; the help notes that it matters only for JSON output.
  cmd.flag("--pretty-print,-p", a->pretty, "Pretty print (only for JSON format)");
  cmd.action([a, run] { run(a->directory, a->pretty); });
}

}  // namespace

// Registers server, update and collect on the group, then a nested salt-ping group with three
// commands.
void add_nodestatus_commands(CommandTree& tree, CLI::App& group) {
  add_monitor_command(tree, group, "server", "Start VELA node status monitor server", server);
  add_monitor_command(tree, group, "update", "Executes VELA node status commands manually", update);

  {
    struct Args {
      std::string directory;
      std::vector<std::string> filters;
      std::string ingestra_url;
      std::optional<std::string> ingestra_s3_url, cloud_provider;
      bool pretty = false;
    };
    auto a = std::make_shared<Args>();
    Command cmd = tree.command(
        group, "collect", "Collect VELA doctor outputs through salt (metering/services/network data)");
    cmd.option("--directory,-d", a->directory, "Base folder where the salt minion results are collected.",
               {.required = true, .path = true, .default_value = NODESTATUS_DATA_DIR});
    // Repeatable, but each value must be one of the four listed resource kinds.
    cmd.multiple("--filter,-f", a->filters,
                 "Filter to run check commands only on specific resources. (multiple)",
                 {.choices = {"services", "metering", "network", "system-metrics"}});
    // A plain string with a default, unlike the doctor commands, which declare the URL through
    // cmd.ingestra_url.
    cmd.option("--ingestra-url,-u", a->ingestra_url, ingestra_url_help(),
               {.default_value = DEFAULT_INGESTRA_API_URL});
    cmd.option("--ingestra-s3-url", a->ingestra_s3_url, "Ingestra S3 URL for network checks.");
    cmd.option("--cloud-provider,-c", a->cloud_provider, "Cloud provider for the running instances (if any).",
               {.choices = {"AWS", "AZURE", "GCP"}});
    cmd.flag("--pretty-print,-p", a->pretty, "Pretty print (only for JSON format)");
    cmd.action([a] {
      collect(a->directory, a->filters, a->ingestra_url, a->ingestra_s3_url, a->cloud_provider, a->pretty);
    });
  }

  // A group inside the given group, so these commands run as salt-ping local-master, salt-ping
  // minions and salt-ping all beneath it.
  CLI::App& salt_ping = tree.group(group, "salt-ping", "Checking salt services for nodestatus usage");
  add_salt_ping_command(tree, salt_ping, "local-master", "Check of local salt-master/api/boostrap services",
                        salt_ping_local_master);
  add_salt_ping_command(tree, salt_ping, "minions", "Test salt minions", salt_ping_minions);
  add_salt_ping_command(tree, salt_ping, "all", "Check both local salt master services and minions.",
                        salt_ping_all);
}

}  // namespace vela::cli
