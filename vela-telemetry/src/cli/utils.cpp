// Group `utils`: small helper commands.
#include <optional>
#include <string>

#include "cli/groups.hpp"
#include "utils/cleaner.hpp"
#include "utils/connection.hpp"
#include "utils/version.hpp"

namespace vela::cli {
namespace {

// ---- Operations: each command's call into its module. ----

void clean(const std::string& directory, const std::optional<std::string>& pattern) {
  // The pattern stays nullopt when --pattern is omitted and is passed on as it is.
  utils::clean_directory(directory, pattern);
}

void check_connection(const std::string& url) { utils::check_connection(url); }

// actual is the program's own version, given at registration; only requested and op come from the
// command line.
void check_version(const std::string& actual, const std::string& requested, const std::string& op) {
  utils::check_version(actual, requested, op);
}

}  // namespace

// version is copied into the check-version action, so it must be known when the commands are
// built.
void add_utils_commands(CommandTree& tree, CLI::App& group, const std::string& version) {
  {
    struct Args {
      std::string directory;
      std::optional<std::string> pattern;
    };
    auto a = std::make_shared<Args>();
    Command cmd = tree.command(group, "clean", "Helper command to clean files from directory");
    cmd.option("--dir,-d", a->directory, "Path to the file that should be uploaded to Ingestra.",
               {.required = true, .path = true});
    cmd.option("--pattern,-p", a->pattern, "Wildcard inside the directory that will be deleted");
    cmd.action([a] { clean(a->directory, a->pattern); });
  }
  {
    // Only one option, so a shared string replaces an Args struct while still outliving this
    // function.
    auto url = std::make_shared<std::string>();
    Command cmd = tree.command(group, "check-connection", "Helper command to check internet connection by an URL");
    cmd.option("--url,-u", *url, "URL ", {.required = true});
    cmd.action([url] { check_connection(*url); });
  }
  {
    struct Args {
      std::string requested, op;
    };
    auto a = std::make_shared<Args>();
    Command cmd = tree.command(group, "check-version", "Helper command to check version is proper for vela-telemetry cli");
    cmd.option("--version,-v", a->requested, "Version that will be check aginst actual version", {.required = true});
    // The choices reject any operator outside these six before the action runs.
    cmd.option("--operator,-o", a->op, "Operator against a version",
               {.required = true, .choices = {"eq", "ge", "gt", "le", "lt", "ne"}});
    // version is captured by copy because the reference parameter is not guaranteed to outlive
    // parsing.
    cmd.action([a, version] { check_version(version, a->requested, a->op); });
  }
}

}  // namespace vela::cli
