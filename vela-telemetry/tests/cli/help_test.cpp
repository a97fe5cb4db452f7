// Help screens: every group and command shows its help text, and parents list the visible ones.
#include <regex>

#include "cli/cli.hpp"
#include "cli_fixture.hpp"

namespace vela::cli::e2e {
namespace {

// One reference entry: the command words, the summary its help page and parent listing must show,
// and whether the parent must leave it out.
struct Entry {
  std::string path;  // words after the program name
  std::string help;
  bool hidden = false;
};

// Every entry's parent must be another path here or "" for the root, because the second loop of
// the tree test looks up the parent's help page in help_of by that key.
const std::vector<Entry> kTree = {
    {"gleanix", "File collector related commands"},
    {"gleanix collect", "Collect files based on a configuration"},
    {"metricscollector", "Metrics collector related commands"},
    {"metricscollector start", "Start metrics collection"},
    {"nodestatus", "Node status monitor for VELA VM nodes"},
    {"nodestatus server", "Start VELA node status monitor server"},
    {"nodestatus update", "Executes VELA node status commands manually"},
    {"nodestatus collect", "Collect VELA doctor outputs through salt (metering/services/network data)"},
    {"nodestatus salt-ping", "Checking salt services for nodestatus usage"},
    {"nodestatus salt-ping local-master", "Check of local salt-master/api/boostrap services"},
    {"nodestatus salt-ping minions", "Test salt minions"},
    {"nodestatus salt-ping all", "Check both local salt master services and minions."},
    {"storage", "Storage related commands"},
    {"storage s3", "S3 related commands"},
    {"storage s3 upload", "Upload file to S3"},
    {"storage s3 pull", "Pull file(s) from S3"},
    {"storage s3 enc", "Check bucket encryption"},
    {"storage s3 get-lifecycle", "Get bucket lifecycle configuration", true},
    {"storage abfs", "AdlsV2 related commands"},
    {"storage abfs upload", "Upload file to AdlsV2"},
    {"storage gcs", "Google Cloud Storage related commands"},
    {"storage gcs upload", "Upload file to Google Cloud Storage"},
    {"ingestra", "Ingestra related commands"},
    {"ingestra upload", "Upload file(s) through Ingestra API"},
    {"ingestra put-record", "Upload a record through Ingestra API"},
    {"ingestra test-put-record", "Test put record call through Ingestra API"},
    {"orbis", "Quorvan Support Hub operations", true},
    {"orbis upload", "Upload support bundle file(s) to ORBIS"},
    {"doctor", "System diagnostics related operations (VELA specific)"},
    {"doctor tethra", "Troubleshooting TETHRA related resources"},
    {"doctor tethra report", "Generating a report about TETHRA troubleshooting results"},
    {"doctor tethra status", "Check TETHRA network and service status"},
    {"doctor network", "Analyze network on VELA host"},
    {"doctor network status", "Summary of available network interfaces, Dns resolves, TETHRA info"},
    {"doctor network addresses", "Get the addresses that needs to be checked"},
    {"doctor recipe", "Recipe related diagnostics"},
    {"doctor recipe results", "Fetch the result of all executed recipes on this node"},
    {"doctor recipe describe", "Fetch STDOUT+STDERR of recipe execution"},
    {"doctor ipa", "IPA related operations"},
    {"doctor ipa status", "IPA related host/DNS details"},
    {"doctor metering", "Metering related operations"},
    {"doctor metering status", "Metering related status checks"},
    {"doctor metering salt-healthcheck", "Run vela-doctor metering healthcheck on all salt minions"},
    {"doctor metering process-all", "Send all heartbeat JSON content to ingestra"},
    {"doctor metering reprocess", "Reset fluent based metering event processing (salt)"},
    {"doctor monitoring", "Monitoring related operations"},
    {"doctor monitoring status", "Analyze monitoring services"},
    {"doctor service", "Service related diagnostics"},
    {"doctor service status", "Get status for services"},
    {"doctor service systemd", "Get resource usage report of systemd services", true},
    {"doctor system", "System related metrics (cpu,disk,processes)"},
    {"doctor system metrics", "Collect cpu/memory/disk/network metrics"},
    {"doctor system process", "Collect process details (top cpu/memory consumer processes)"},
    {"doctor system connections", "Collect network connection details"},
    {"doctor parcel", "Parcel relateted diagnostic operations"},
    {"doctor parcel status", "Get status for parcels"},
    {"doctor salt", "Salt related diagnostic operations"},
    {"doctor salt ping", "Ping salt agents (from salt master node)"},
    {"doctor tarn", "Quorvan Manger service related commands"},
    {"doctor tarn list-commands", "Listing commands of Quorvan Manager agents (local)"},
    {"doctor tarn describe-command", "Describe a Quorvan Manager agent command (local)"},
    {"doctor fluentd", "Logging agent (fluentd) diagnostics"},
    {"doctor fluentd status", "Analyze fluentd processes"},
    {"doctor fluentd doctor", "Trroubleshoot and fix fluentd agents (by salt)"},
    {"doctor server", "Start vela-doctor server", true},
    {"doctor commands", "Create report from custom commands"},
    {"doctor commands create", "Write different command outputs to files"},
    {"utils", "Helper commands"},
    {"utils clean", "Helper command to clean files from directory"},
    {"utils check-connection", "Helper command to check internet connection by an URL"},
    {"utils check-version", "Helper command to check version is proper for vela-telemetry cli"},
};

// "doctor system metrics" gives "doctor system"; a single word gives "", the key of the root help
// page.
std::string parent_of(const std::string& path) {
  auto space = path.rfind(' ');
  return space == std::string::npos ? "" : path.substr(0, space);
}

// rfind returns npos when there is no blank, and npos + 1 wraps to 0, so "storage" gives "storage"
// and "storage s3 upload" gives "upload".
std::string last_word(const std::string& path) { return path.substr(path.rfind(' ') + 1); }

// The listing line of a sub-command: its name, blanks, its summary.
bool lists(const std::string& help, const std::string& name, const std::string& summary) {
  // Matches a newline, two blanks, the name, one or more blanks and the whole summary up to a
  // newline; the summary's regex metacharacters are each prefixed by a backslash ($& is the
  // matched character), so "(metering/services/network data)" matches literally, while the name is
  // used as it stands.
  return std::regex_search(help, std::regex("\n  " + name + " +" + std::regex_replace(summary, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n"));
}

class Help : public CliTest {};

TEST_F(Help, EveryGroupAndCommandShowsItsHelpAndParentsListTheVisibleOnes) {
  // The program builds only the groups its command line names; the whole tree is the reference.
  const auto whole = build_command_tree(PROGRAM_NAME, "1.0.0");
  // Help pages keyed by command path, with "" for the program's top level; filled completely
  // before the parent checks.
  std::map<std::string, std::string> help_of;
  help_of[""] = run({"--help"}).result.out;
  // The program builds only the groups its command line names, yet its top-level help must equal
  // the one rendered from the whole tree.
  EXPECT_EQ(help_of[""], whole->help(whole->root()));
  for (const auto& e : kTree) {
    SCOPED_TRACE(e.path);
    auto args = words(e.path);
    const CLI::App* app = &whole->root();
    // Walks the reference tree one word at a time to the entry's own command, whose rendered help
    // the program's output must equal.
    for (const auto& word : args) app = app->get_subcommand(word);
    args.push_back("--help");
    auto r = run(args);
    EXPECT_EQ(r.result.exit_code, 0) << r.result.err;
    EXPECT_EQ(r.result.err, "");
    EXPECT_EQ(r.result.out, whole->help(*app));
    // rfind at position 0 checks that the page starts with the usage line for the full command
    // path.
    EXPECT_TRUE(r.result.out.rfind("Usage: vela-telemetry " + e.path + " [OPTIONS]", 0) == 0) << r.result.out;
    // The summary must stand on its own indented line of the page.
    EXPECT_NE(r.result.out.find("\n  " + e.help + "\n"), std::string::npos) << r.result.out;
    help_of[e.path] = r.result.out;
  }
  for (const auto& e : kTree) {
    SCOPED_TRACE(e.path);
    const std::string& parent_help = help_of[parent_of(e.path)];
    // Visible entries must be listed in their parent's page and hidden ones must not, even though
    // hidden ones still have their own help page.
    EXPECT_EQ(lists(parent_help, last_word(e.path), e.help), !e.hidden) << parent_help;
  }
  // Running with no command, or a group with no sub-command, prints that level's help page, and
  // neither writes a log.
  EXPECT_EQ(run({}).result.out, help_of[""]);  // a group without a command prints its help
  EXPECT_EQ(run({"doctor", "system"}).result.out, help_of["doctor system"]);
  EXPECT_TRUE(run({}).log.empty());
}

TEST_F(Help, OptionHelpTexts) {
  struct Case {
    // Runs of blanks are squeezed to one on both sides, so column widths in the help layout do not
    // affect the match.
    std::string path, line;  // a line of the options list, blanks between columns squeezed
  };
  const std::vector<Case> cases = {
      {"storage s3 upload", "-f, --file PATH Path to the file that will be uploaded to s3 NOTE: This argument is mutually exclusive with paths"},
      {"ingestra put-record", "-v, --value TEXT Ingestra record content NOTE: This argument is mutually exclusive with file"},
      {"doctor tarn describe-command", "-n, --name TEXT Filter based on command name NOTE: This argument is mutually exclusive with id"},
      {"doctor system connections", "-ri, --raddr-ip TEXT Filter against specific remote address IP"},
      {"doctor system connections", "-pp, --pretty-print Pretty print (only for JSON format)"},
      {"doctor network status", "--format [table|json] Command output format. (default: table)"},
      {"doctor network status", "-d, --ingestra-url TEXT Ingestra URL for network checks. (default: https://api.us-west-1.ingestra.velacloud.io)"},
      {"storage abfs upload", "-r, --resource TEXT Storage resource url (default: https://storage.azure.com/)"},
      {"utils check-connection", "-u, --url TEXT URL (required)"},
      {"utils check-version", "-o, --operator [eq|ge|gt|le|lt|ne] Operator against a version (required)"},
      {"doctor recipe describe", R"(-n, --name TEXT Check detailed execution log of recipe. eg. "post-quorvan-manager-start/example-recipe.log" (required))"},
      {"", "--version Show the version and exit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + ": " + c.line);
    auto args = words(c.path);
    args.push_back("--help");
    // Every run of spaces becomes one, so an options line indented by several blanks begins with
    // "\n " after squeezing.
    std::string squeezed = std::regex_replace(run(args).result.out, std::regex(" +"), " ");
    // The expected text must fill a whole line between two newlines, including the default,
    // choices, required and NOTE parts.
    EXPECT_NE(squeezed.find("\n " + c.line + "\n"), std::string::npos) << squeezed;
  }
}

TEST_F(Help, ShortProgramNamesRunTheirGroup) {
  for (const auto& [program, group] : std::vector<std::pair<std::string, std::string>>{
           {"vela-doctor", "doctor"}, {"vela-nodestatus", "nodestatus"}}) {
    SCOPED_TRACE(program);
    auto as_alias = run({"--help"}, options(), program).result;
    auto as_group = run({group, "--help"}).result;
    EXPECT_EQ(as_alias.exit_code, 0);
    std::string expected = as_group.out;
    // Only the first occurrence, in the usage line, is replaced: "vela-telemetry doctor" becomes
    // "vela-doctor".
    expected.replace(expected.find("vela-telemetry " + group), ("vela-telemetry " + group).size(), program);
    EXPECT_EQ(as_alias.out, expected);
  }
  // A rejected command line under a short name also exits with 2, and its usage line names the
  // short program rather than the full one.
  auto r = run({"salt-ping", "all", "--directory", "/nonexistent"}, options(), "vela-nodestatus").result;
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(testkit::lines(r.err).at(0), "Usage: vela-nodestatus salt-ping all [OPTIONS]");
}

}  // namespace
}  // namespace vela::cli::e2e
