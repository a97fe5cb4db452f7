#pragma once
// The machinery under every command file: declaring groups, commands and options, the checks
// that run after parsing (required options, existing paths, NotRequiredIf pairs) in the order
// the command line gives them, the help screens, and the options that many commands repeat.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "utils/endpoints.hpp"

namespace vela::cli {

// A usage error found after parsing; reported like the parser's own errors (exit status 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The default of every --ingestra-url option.
using utils::DEFAULT_INGESTRA_API_URL;
// Help text of those options.
std::string ingestra_url_help();

// How one option is checked and shown. Options are plain text unless a field says otherwise.
struct OptionSpec {
  bool required = false;
  bool path = false;                  // the value (or default) must name an existing file or folder
  std::vector<std::string> choices;   // matched case-sensitively
  std::optional<std::string> default_value;
  bool show_default = false;          // append "[default: ...]" to the help
};

// Help text of a NotRequiredIf option: the help, then the note naming its partner. An empty
// partner is a programming error ("'not_required_if' parameter required").
std::string not_required_if_help(const std::string& help, const std::string& partner);

// "--raddr-ip" -> "raddr_ip": the name NotRequiredIf messages use.
std::string parameter_name(const CLI::Option& option);

// Options written with one dash and two letters (-ri, -rp, -li, -lp, -pp) are whole names. The
// parser knows them as "--ri" and so on; these exact words are rewritten before parsing (up to
// a "--"), and help shows them with one dash.
bool is_two_letter_name(const std::string& long_name);
std::vector<std::string> rewrite_two_letter_names(std::vector<std::string> args);

class CommandTree;

// A handle for declaring the options of one command.
class Command {
 public:
  Command(CommandTree& tree, CLI::App& app) : tree_(&tree), app_(&app) {}
  CLI::App& app() const { return *app_; }

  CLI::Option* option(const std::string& names, std::string& into, const std::string& help,
                      OptionSpec option_spec = {});
  CLI::Option* option(const std::string& names, std::optional<std::string>& into,
                      const std::string& help, OptionSpec option_spec = {});
  // A "multiple" option: repeatable, arrives as an ordered list (empty when absent).
  CLI::Option* multiple(const std::string& names, std::vector<std::string>& into,
                        const std::string& help, OptionSpec option_spec = {});
  CLI::Option* decimal(const std::string& names, std::optional<double>& into,
                       const std::string& help);
  CLI::Option* integer(const std::string& names, int& into, const std::string& help, int default_value);
  CLI::Option* flag(const std::string& names, bool& into, const std::string& help);
  // One option of a NotRequiredIf pair; `partner` is the other's parameter name.
  CLI::Option* not_required_if(const std::string& names, std::optional<std::string>& into,
                               const std::string& help, const std::string& partner,
                               OptionSpec option_spec = {});
  // Options that many commands repeat, with their one help text each.
  // --format: "table" or "json", default "table".
  CLI::Option* format(std::string& into);
  // --pretty-print with "Pretty print (only for JSON format)", or with "Pretty print JSON format"
  // where the command's help says so; `names` also carries the short name ("-p", "--pp").
  enum class PrettyHelp { json_only, json };
  CLI::Option* pretty_print(bool& into, PrettyHelp help = PrettyHelp::json_only,
                            const std::string& names = "--pretty-print,-p");
  // --ingestra-url with the default endpoint; the short name differs between commands ("-u", "-d").
  CLI::Option* ingestra_url(std::string& into, const std::string& short_name);
  // --ingestra-s3-url, no default.
  CLI::Option* ingestra_s3_url(std::optional<std::string>& into);
  // --no-progress on the transfer commands: no progress line on a terminal.
  CLI::Option* no_progress();

  // What the command runs once its command line has passed every check.
  void action(std::function<void()> run);

 private:
  CommandTree* tree_;
  CLI::App* app_;
};

// Owns the parser tree and what the parser does not know: option checks, kinds and actions.
class CommandTree {
 public:
  CommandTree(const std::string& program_name, const std::string& description);

  CLI::App& root() { return *root_; }
  const CLI::App& root() const { return *root_; }
  // A group: lists its commands; called without one it prints its help.
  CLI::App& group(CLI::App& parent, const std::string& name, const std::string& help,
                  bool hidden = false);
  Command command(CLI::App& parent, const std::string& name, const std::string& help,
                  bool hidden = false);

  // The deepest group or command that the last parse selected (the root when none).
  const CLI::App& selected() const;
  // "vela-telemetry storage s3 upload".
  std::string command_path(const CLI::App& app) const;
  std::string usage_line(const CLI::App& app) const;
  std::string help(const CLI::App& app) const;
  bool is_group(const CLI::App& app) const;

  // After a successful parse: runs the checks of the selected command in processing order
  // (options in command-line order, then the absent ones in declaration order). Throws UsageError.
  void check_selected() const;
  // The selected command's action, or nothing for a group.
  std::function<void()> selected_action() const;

  struct OptionRules {
    CLI::Option* option = nullptr;
    OptionSpec option_spec;
    std::string partner;   // NotRequiredIf partner's parameter name, empty otherwise
    std::string kind;      // shown in help: TEXT, PATH, INTEGER, ...; empty for flags
  };
  // The options of a command in declaration order (empty for groups).
  const std::vector<OptionRules>& options_of(const CLI::App& app) const;

 private:
  friend class Command;
  struct CommandInfo {
    std::vector<OptionRules> options;
    std::function<void()> action;
  };

  CLI::Option* registered(CLI::App& app, CLI::Option* option, OptionSpec option_spec, std::string kind,
                          std::string partner = {});
  void check_option(const CommandInfo& info, const OptionRules& rules) const;

  std::unique_ptr<CLI::App> root_;
  std::map<const CLI::App*, CommandInfo> commands_;
};

}  // namespace vela::cli
