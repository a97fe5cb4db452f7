// Group `doctor` (also the program vela-doctor): node diagnostics.
#include <functional>
#include <optional>
#include <string>

#include "cli/groups.hpp"
#include "utils/timeout.hpp"

namespace vela::cli {
namespace {

using Text = std::optional<std::string>;

// Default of `metering status --metrics-folder`; it is not a path option, so no existence check
// applies to it.
constexpr const char* METRICS_FOLDER = "/var/lib/node_exporter/files";
// Used both as the default of `monitoring status --config` and inside that option's help text, so
// the shown default and the real one come from the same constant.
constexpr const char* PROMETHEUS_CONFIG = "/opt/vela-prometheus/prometheus.yml";
constexpr const char* REQUEST_SIGNER_CONFIG = "/opt/vela-request-signer/conf/vela-request-signer.yaml";

// Network and metering status run their check in a child process under the 60-second limit and
// end with status 1 on timeout. Only a JSON-format metering check hands its format over, so its
// timeout is reported as one JSON line.
[[maybe_unused]] void under_time_limit(const std::string& context, const Text& format, const std::function<void()>& check) {
  // `context` names the check in the timeout report; the format, when given, decides how that
  // report is written.
  utils::TimeoutOptions options;
  options.context = context;
  options.exit_on_timeout = true;
  // Without a format the field keeps whatever TimeoutOptions starts with, which is the case for
  // the network status check.
  if (format) options.format = *format;
  utils::timeout(check, options);
}

// ---- Operations: each command's call into its module. ----

void tethra_report(const std::string& output, bool skip_tcpdump) { not_available("doctor tethra report"); }

void tethra_status() { not_available("doctor tethra status"); }

// Once wired: under_time_limit("Network status check", std::nullopt, [&] { <the check> });
// (a placeholder inside the child would be hidden: the child's exit status is not reported).
void network_status(const std::string& format, const Text& scan_neighbours, bool skip_scan_neighbours,
                    bool include_neighbours, const std::string& ingestra_url, const Text& ingestra_s3_url,
                    const Text& cloud_provider, bool pretty) {
  not_available("doctor network status");
}

void network_addresses(const std::string& format, const std::string& ingestra_url, const Text& ingestra_s3_url,
                       const Text& cloud_provider, bool pretty) {
  not_available("doctor network addresses");
}

void recipe_results() { not_available("doctor recipe results"); }

void recipe_describe(const std::string& name) { not_available("doctor recipe describe"); }

void ipa_status(const std::string& format) { not_available("doctor ipa status"); }

// Once wired: under_time_limit("Metering status check", format, [&] { <the check> });
void metering_status(bool json, const std::string& format, const std::string& metrics_folder, bool pretty) {
  not_available("doctor metering status");
}

void metering_salt_healthcheck(const std::string& directory) { not_available("doctor metering salt-healthcheck"); }

void metering_process_all() { not_available("doctor metering process-all"); }

void metering_reprocess() { not_available("doctor metering reprocess"); }

void monitoring_status(const Text& metrics, const std::string& format, const std::string& config,
                       const std::string& request_signer_config, const Text& remote_write_url) {
  not_available("doctor monitoring status");
}

void service_status(const std::string& format, bool pretty, const Text& names) {
  not_available("doctor service status");
}

void service_systemd(const std::string& format, bool pretty, const Text& names, const Text& metrics_dir) {
  not_available("doctor service systemd");
}

void system_metrics(const std::string& format, bool verbose, bool pretty) { not_available("doctor system metrics"); }

// Note the order: number first.
void system_process(int number, const std::string& format, bool pretty) { not_available("doctor system process"); }

// Each Text filter arrives as std::nullopt when its option was not given, and as the exact text
// otherwise.
void system_connections(const Text& pid, const Text& raddr_ip, const Text& raddr_port, const Text& laddr_ip,
                        const Text& laddr_port, const Text& status, const std::string& format, bool verbose,
                        bool pretty) {
  not_available("doctor system connections");
}

void parcel_status(const Text& image_id) { not_available("doctor parcel status"); }

void salt_ping() { not_available("doctor salt ping"); }

void tarn_list_commands(const Text& name) { not_available("doctor tarn list-commands"); }

void tarn_describe_command(const Text& id, const Text& name, bool include_logs) {
  not_available("doctor tarn describe-command");
}

void fluentd_status(const std::string& format, bool metering, const std::string& ingestra_url,
                    const Text& ingestra_s3_url) {
  not_available("doctor fluentd status");
}

void fluentd_doctor(bool metering, int buffer_limit_mb, const std::string& ingestra_url,
                    const Text& ingestra_s3_url) {
  not_available("doctor fluentd doctor");
}

void server() { not_available("doctor server"); }

void commands_create(const std::string& config) { not_available("doctor commands create"); }

// ---- Command line ----

constexpr const char* PRETTY_JSON_ONLY = "Pretty print (only for JSON format)";
// Used by metering status and both service commands; network and system commands use
// PRETTY_JSON_ONLY instead.
constexpr const char* PRETTY_JSON = "Pretty print JSON format";
constexpr const char* S3_URL_HELP = "Ingestra S3 URL for network checks.";
constexpr const char* LOCAL_PROVIDER_HELP = "Cloud provider for the running (local) instance.";
// Choices are matched case-sensitively, so "--cloud-provider AWS" is accepted and
// "--cloud-provider aws" is a usage error.
const std::vector<std::string> CLOUD_PROVIDERS = {"AWS", "AZURE", "GCP"};

void add_tethra(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "tethra", "Troubleshooting TETHRA related resources");
  {
    // Each command keeps its option values in a heap Args object: the options bind to its fields,
    // the parser writes them, and the action lambda's shared_ptr keeps them alive after this
    // function returns, when locals would be gone.
    struct Args {
      std::string output;
      bool skip_tcpdump = false;
    };
    auto a = std::make_shared<Args>();
    Command cmd = tree.command(group, "report", "Generating a report about TETHRA troubleshooting results");
    // Without -o the action receives "tethra_debugging_report".
    cmd.option("--output,-o", a->output, "Output report filename (destination) without compression extenison (zip)",
               {.default_value = "tethra_debugging_report"});
    cmd.flag("--skip-tcpdump,-s", a->skip_tcpdump, "Skip collecting tcp dump.");
    cmd.action([a] { tethra_report(a->output, a->skip_tcpdump); });
  }
  // A command with no options needs no storage; the action is set directly on the returned
  // Command.
  tree.command(group, "status", "Check TETHRA network and service status").action([] { tethra_status(); });
}

void add_network(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "network", "Analyze network on VELA host");
  {
    struct Args {
      std::string format, ingestra_url;
      Text scan_neighbours, ingestra_s3_url, cloud_provider;
      bool skip_scan_neighbours = false, include_neighbours = false, pretty = false;
    };
    auto a = std::make_shared<Args>();
    Command cmd = tree.command(group, "status", "Summary of available network interfaces, Dns resolves, TETHRA info");
    cmd.format(a->format);
    // The deprecated flag is still accepted and passed on alongside --scan-neighbours, which takes
    // a value and stays std::nullopt when absent.
    cmd.flag("--skip-scan-neighbours,-s", a->skip_scan_neighbours, "Skip scanning the neighbours. DEPRECATED");
    cmd.option("--scan-neighbours", a->scan_neighbours, "Force ARP scanning of the neighbours.");
    cmd.flag("--include-neighbours,-i", a->include_neighbours, "Include neighbours in the results (for JSON format).");
    // Here the short name of --ingestra-url is -d; the fluentd commands use -u for the same
    // option.
    cmd.option("--ingestra-url,-d", a->ingestra_url, ingestra_url_help(), {.default_value = DEFAULT_INGESTRA_API_URL});
    cmd.option("--ingestra-s3-url", a->ingestra_s3_url, S3_URL_HELP);
    cmd.option("--cloud-provider,-c", a->cloud_provider, LOCAL_PROVIDER_HELP, {.choices = CLOUD_PROVIDERS});
    cmd.flag("--pretty-print,-p", a->pretty, PRETTY_JSON_ONLY);
    cmd.action([a] {
      network_status(a->format, a->scan_neighbours, a->skip_scan_neighbours, a->include_neighbours,
                     a->ingestra_url, a->ingestra_s3_url, a->cloud_provider, a->pretty);
    });
  }
  {
    struct Args {
      std::string format, ingestra_url;
      Text ingestra_s3_url, cloud_provider;
      bool pretty = false;
    };
    auto a = std::make_shared<Args>();
    // `addresses` repeats the endpoint, provider, format and pretty options of `status` with the
    // same short names, without the neighbour options.
    Command cmd = tree.command(group, "addresses", "Get the addresses that needs to be checked");
    cmd.format(a->format);
    cmd.option("--ingestra-url,-d", a->ingestra_url, ingestra_url_help(), {.default_value = DEFAULT_INGESTRA_API_URL});
    cmd.option("--ingestra-s3-url", a->ingestra_s3_url, S3_URL_HELP);
    cmd.option("--cloud-provider,-c", a->cloud_provider, LOCAL_PROVIDER_HELP, {.choices = CLOUD_PROVIDERS});
    cmd.flag("--pretty-print,-p", a->pretty, PRETTY_JSON_ONLY);
    cmd.action([a] { network_addresses(a->format, a->ingestra_url, a->ingestra_s3_url, a->cloud_provider, a->pretty); });
  }
}

void add_recipe(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "recipe", "Recipe related diagnostics");
  tree.command(group, "results", "Fetch the result of all executed recipes on this node").action([] { recipe_results(); });
  // A command with one option binds straight into a shared string instead of an Args struct.
  auto name = std::make_shared<std::string>();
  Command cmd = tree.command(group, "describe", "Fetch STDOUT+STDERR of recipe execution");
  // Required: when --name is absent, check_selected throws UsageError and recipe_describe is not
  // reached.
  cmd.option("--name,-n", *name,
             "Check detailed execution log of recipe. eg. \"post-quorvan-manager-start/example-recipe.log\"",
             {.required = true});
  cmd.action([name] { recipe_describe(*name); });
}

void add_ipa(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "ipa", "IPA related operations");
  auto format = std::make_shared<std::string>();
  Command cmd = tree.command(group, "status", "IPA related host/DNS details");
  cmd.format(*format);
  cmd.action([format] { ipa_status(*format); });
}

void add_metering(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "metering", "Metering related operations");
  {
    struct Args {
      std::string format, metrics_folder;
      bool pretty = false;
    };
    auto a = std::make_shared<Args>();
    Command cmd = tree.command(group, "status", "Metering related status checks");
    cmd.format(a->format);
    cmd.flag("--pretty-print,-p", a->pretty, PRETTY_JSON);
    cmd.option("--metrics-folder", a->metrics_folder, "Node exporter textfiles folder location (if installed)",
               {.default_value = METRICS_FOLDER});
    // The format is given twice: e.g. "--format json" passes json=true and "json"; the default
    // "table" passes false and "table".
    cmd.action([a] { metering_status(a->format == "json", a->format, a->metrics_folder, a->pretty); });
  }
  {
    auto directory = std::make_shared<std::string>();
    Command cmd = tree.command(group, "salt-healthcheck", "Run vela-doctor metering healthcheck on all salt minions");
    // Both required and a path: a missing --directory, or one naming nothing that exists, is a
    // usage error before the action runs.
    cmd.option("--directory,-d", *directory, "Directory that is used to dump the healthecheck results.",
               {.required = true, .path = true});
    cmd.action([directory] { metering_salt_healthcheck(*directory); });
  }
  tree.command(group, "process-all", "Send all heartbeat JSON content to ingestra").action([] { metering_process_all(); });
  tree.command(group, "reprocess", "Reset fluent based metering event processing (salt)").action([] {
    metering_reprocess();
  });
}

void add_monitoring(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "monitoring", "Monitoring related operations");
  struct Args {
    std::string config, request_signer_config, format;
    Text metrics, remote_write_url;
  };
  auto a = std::make_shared<Args>();
  Command cmd = tree.command(group, "status", "Analyze monitoring services");
  // Required with a default and a path check: the path check covers the default too, so when
  // --config is absent and the default file does not exist, the command fails before
  // monitoring_status runs.
  cmd.option("--config,-c", a->config, std::string("Prometheus config (yaml) location. Default: ") + PROMETHEUS_CONFIG,
             {.required = true, .path = true, .default_value = PROMETHEUS_CONFIG});
  // Not a path option, so the request signer config's existence is not checked here.
  cmd.option("--request-signer-config,-r", a->request_signer_config,
             std::string("Custom request signer configuration. Default: ") + REQUEST_SIGNER_CONFIG,
             {.default_value = REQUEST_SIGNER_CONFIG});
  // The comma-separated list reaches monitoring_status as one unsplit string.
  cmd.option("--metrics,-m", a->metrics, "List of metircs to show (comma separated)");
  cmd.option("--remote-write-url,-u", a->remote_write_url, "Custom remote write url");
  cmd.format(a->format);
  // The call order (metrics, format, config, ...) differs from the declaration order of the
  // options; each argument is matched by field name.
  cmd.action([a] { monitoring_status(a->metrics, a->format, a->config, a->request_signer_config, a->remote_write_url); });
}

void add_service(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "service", "Service related diagnostics");
  {
    struct Args {
      Text names;
      std::string format;
      bool pretty = false;
    };
    auto a = std::make_shared<Args>();
    Command cmd = tree.command(group, "status", "Get status for services");
    // A service filter left out reaches service_status as std::nullopt.
    cmd.option("--names,-n", a->names, "Filter for desired services");
    cmd.format(a->format);
    cmd.flag("--pretty-print,-p", a->pretty, PRETTY_JSON);
    cmd.action([a] { service_status(a->format, a->pretty, a->names); });
  }
  {
    struct Args {
      Text names, metrics_dir;
      std::string format;
      bool pretty = false;
    };
    auto a = std::make_shared<Args>();
    // Hidden: kept out of the group's help and out of bash completion, but still runs when typed.
    Command cmd = tree.command(group, "systemd", "Get resource usage report of systemd services", /*hidden=*/true);
    cmd.option("--names,-n", a->names, "Filter for desireds systemd services");
    // A path option: a value given to --metrics-dir must name an existing file or folder.
    cmd.option("--metrics-dir,-m", a->metrics_dir,
               "Metrics directory, output will be written to this folder in OpenMetrics format.", {.path = true});
    cmd.format(a->format);
    cmd.flag("--pretty-print,-p", a->pretty, PRETTY_JSON);
    cmd.action([a] { service_systemd(a->format, a->pretty, a->names, a->metrics_dir); });
  }
}

void add_system(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "system", "System related metrics (cpu,disk,processes)");
  {
    struct Args {
      std::string format;
      bool verbose = false, pretty = false;
    };
    auto a = std::make_shared<Args>();
    Command cmd = tree.command(group, "metrics", "Collect cpu/memory/disk/network metrics");
    cmd.format(a->format);
    cmd.flag("--verbose,-v", a->verbose, "Verbose output");
    cmd.flag("--pretty-print,-p", a->pretty, PRETTY_JSON_ONLY);
    cmd.action([a] { system_metrics(a->format, a->verbose, a->pretty); });
  }
  {
    struct Args {
      std::string format;
      // The default 10 appears in the field and in the integer() call below; both give 10 when -n
      // is absent.
      int number = 10;
      bool pretty = false;
    };
    auto a = std::make_shared<Args>();
    Command cmd = tree.command(group, "process", "Collect process details (top cpu/memory consumer processes)");
    cmd.format(a->format);
    cmd.integer("--number,-n", a->number, "Top N memory/cpu consumer processes.", 10);
    cmd.flag("--pretty-print,-p", a->pretty, PRETTY_JSON_ONLY);
    cmd.action([a] { system_process(a->number, a->format, a->pretty); });
  }
  {
    struct Args {
      Text pid, raddr_ip, raddr_port, laddr_ip, laddr_port, status;
      std::string format;
      bool verbose = false, pretty = false;
    };
    auto a = std::make_shared<Args>();
    Command cmd = tree.command(group, "connections", "Collect network connection details");
    // -p belongs to --pid in this command, so pretty printing uses --pp below.
    cmd.option("--pid,-p", a->pid, "Filter against specific PID");
    // These two-letter names are typed with one dash (-ri, -rp, -li, -lp); the command line is
    // rewritten to --ri and so on before parsing, and help shows one dash.
    cmd.option("--raddr-ip,--ri", a->raddr_ip, "Filter against specific remote address IP");
    cmd.option("--raddr-port,--rp", a->raddr_port, "Filter against specific remote address port");
    cmd.option("--laddr-ip,--li", a->laddr_ip, "Filter against specific local address IP");
    cmd.option("--laddr-port,--lp", a->laddr_port, "Filter against specific local address port");
    cmd.option("--status,-s", a->status, "Filter against specific connection status");
    cmd.format(a->format);
    cmd.flag("--verbose,-v", a->verbose, "Verbose output");
    // --pp is one of the two-letter names, so users type -pp.
    cmd.flag("--pretty-print,--pp", a->pretty, PRETTY_JSON_ONLY);
    cmd.action([a] {
      system_connections(a->pid, a->raddr_ip, a->raddr_port, a->laddr_ip, a->laddr_port, a->status, a->format,
                         a->verbose, a->pretty);
    });
  }
}

void add_parcel_and_salt(CommandTree& tree, CLI::App& doctor) {
  CLI::App& parcel = tree.group(doctor, "parcel", "Parcel relateted diagnostic operations");
  // Text storage: status with no --image-id passes std::nullopt.
  auto image_id = std::make_shared<Text>();
  Command status = tree.command(parcel, "status", "Get status for parcels");
  status.option("--image-id,-i", *image_id, "Image UUID for checking parcels");
  status.action([image_id] { parcel_status(*image_id); });

  // The salt group sits beside parcel directly under doctor; its ping command takes no options.
  CLI::App& salt = tree.group(doctor, "salt", "Salt related diagnostic operations");
  tree.command(salt, "ping", "Ping salt agents (from salt master node)").action([] { salt_ping(); });
}

void add_tarn(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "tarn", "Quorvan Manger service related commands");
  {
    auto name = std::make_shared<Text>();
    Command cmd = tree.command(group, "list-commands", "Listing commands of Quorvan Manager agents (local)");
    cmd.option("--name,-n", *name, "Filter based on command name");
    cmd.action([name] { tarn_list_commands(*name); });
  }
  {
    struct Args {
      Text id, name;
      bool include_logs = false;
    };
    auto a = std::make_shared<Args>();
    Command cmd = tree.command(group, "describe-command", "Describe a Quorvan Manager agent command (local)");
    // A NotRequiredIf pair: each names the other by parameter name ("--name" gives "name", "--id"
    // gives "id"), so this command checks the pair together rather than requiring each option
    // alone.
    cmd.not_required_if("--id,-i", a->id, "Filter based on command name", "name");
    cmd.not_required_if("--name,-n", a->name, "Filter based on command name", "id");
    cmd.flag("--include-logs,-l", a->include_logs, "Include stdout/stderr logs in the describe output");
    cmd.action([a] { tarn_describe_command(a->id, a->name, a->include_logs); });
  }
}

void add_fluentd(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "fluentd", "Logging agent (fluentd) diagnostics");
  {
    struct Args {
      bool metering = false;
      std::string format, ingestra_url;
      Text ingestra_s3_url;
    };
    auto a = std::make_shared<Args>();
    Command cmd = tree.command(group, "status", "Analyze fluentd processes");
    // The same --metering flag and endpoint options recur in `fluentd doctor` below, with -u as
    // the ingestra URL short name.
    cmd.flag("--metering,-m", a->metering, "Force to use metering");
    cmd.format(a->format);
    cmd.option("--ingestra-url,-u", a->ingestra_url, ingestra_url_help(), {.default_value = DEFAULT_INGESTRA_API_URL});
    cmd.option("--ingestra-s3-url", a->ingestra_s3_url, S3_URL_HELP);
    cmd.action([a] { fluentd_status(a->format, a->metering, a->ingestra_url, a->ingestra_s3_url); });
  }
  {
    struct Args {
      bool metering = false;
      // Megabytes; 10 matches the default given to integer() below.
      int buffer_limit = 10;
      std::string ingestra_url;
      Text ingestra_s3_url;
    };
    auto a = std::make_shared<Args>();
    Command cmd = tree.command(group, "doctor", "Trroubleshoot and fix fluentd agents (by salt)");
    cmd.flag("--metering,-m", a->metering, "Force to use metering");
    // -l is the short name here; the option is an integer, so a non-numeric value fails at parse
    // time.
    cmd.integer("--metering-buffer-limit,-l", a->buffer_limit,
                "Limit of the metering buffers in MB. (trigger restart on limit)", 10);
    cmd.option("--ingestra-url,-u", a->ingestra_url, ingestra_url_help(), {.default_value = DEFAULT_INGESTRA_API_URL});
    cmd.option("--ingestra-s3-url", a->ingestra_s3_url, S3_URL_HELP);
    cmd.action([a] { fluentd_doctor(a->metering, a->buffer_limit, a->ingestra_url, a->ingestra_s3_url); });
  }
}

void add_server_and_commands(CommandTree& tree, CLI::App& doctor) {
  // A hidden command directly on the doctor group, not inside a subgroup.
  tree.command(doctor, "server", "Start vela-doctor server", /*hidden=*/true).action([] { server(); });

  CLI::App& group = tree.group(doctor, "commands", "Create report from custom commands");
  auto config = std::make_shared<std::string>();
  Command cmd = tree.command(group, "create", "Write different command outputs to files");
  // Required path: the YAML file must exist before commands_create runs.
  cmd.option("--config,-c", *config, "Yaml configuration that contains command and file output pairs.",
             {.required = true, .path = true});
  cmd.action([config] { commands_create(*config); });
}

}  // namespace

// Groups are added under doctor in this order, which is the order get_subcommands returns them,
// e.g. when the completion script lists doctor's words.
void add_doctor_commands(CommandTree& tree, CLI::App& group) {
  add_tethra(tree, group);
  add_network(tree, group);
  add_recipe(tree, group);
  add_ipa(tree, group);
  add_metering(tree, group);
  add_monitoring(tree, group);
  add_service(tree, group);
  add_system(tree, group);
  add_parcel_and_salt(tree, group);
  add_tarn(tree, group);
  add_fluentd(tree, group);
  add_server_and_commands(tree, group);
}

}  // namespace vela::cli
