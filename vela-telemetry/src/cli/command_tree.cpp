/*
 * Wraps a CLI11 command tree so that commands declare their options through Command, which stores
 * each option's rules (choices, path, default, required, mutually exclusive partner) in the tree
 * next to the CLI11 option. Entries in commands_ mark commands; apps without one are groups. After
 * parsing, check_selected finds the selected command and applies those rules itself, and help
 * builds the usage line, an aligned option table and the visible subcommands from the same
 * records. Two-letter names written with one dash are turned into long options before parsing.
 */
#include "cli/command_tree.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "utils/transfer_progress.hpp"

namespace vela::cli {
namespace {

// These are declared as long names but written and shown with a single dash.
const std::set<std::string> kTwoLetterNames = {"ri", "rp", "li", "lp", "pp"};

std::string trim(const std::string& s) {
  auto begin = s.find_first_not_of(" \t\n");
  // A string with nothing but spaces, tabs and newlines becomes empty.
  if (begin == std::string::npos) return "";
  auto end = s.find_last_not_of(" \t\n");
  return s.substr(begin, end - begin + 1);
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

std::string long_name(const CLI::Option& option) {
  const auto& longs = option.get_lnames();
  // An option without long names falls back to CLI11's own name for it.
  return longs.empty() ? option.get_name() : "--" + longs.front();
}

// "-b, --bucket" or "-ri, --raddr-ip": short names first, as the user may write them.
std::string display_names(const CLI::Option& option) {
  std::vector<std::string> shorts, longs;
  for (const auto& s : option.get_snames()) shorts.push_back("-" + s);
  for (const auto& l : option.get_lnames()) {
    // For example, long names {"ri", "raddr-ip"} give "-ri, --raddr-ip": two-letter long names are
    // placed among the short names.
    if (is_two_letter_name(l)) shorts.push_back("-" + l);
    else longs.push_back("--" + l);
  }
  shorts.insert(shorts.end(), longs.begin(), longs.end());
  std::string out;
  for (const auto& n : shorts) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string join_choices(const std::vector<std::string>& choices, const std::string& separator) {
  std::string out;
  for (const auto& c : choices) out += (out.empty() ? "" : separator) + c;
  return out;
}

// The value kind shown in help: PATH, TEXT or the choices.
std::string kind_of(const OptionSpec& option_spec) {
  // For example the choices {"table", "json"} give "[table|json]"; choices take precedence over
  // the path kind.
  if (!option_spec.choices.empty()) return "[" + join_choices(option_spec.choices, "|") + "]";
  return option_spec.path ? "PATH" : "TEXT";
}

}  // namespace

std::string ingestra_url_help() {
  return std::string("Ingestra URL for network checks. (default: ") + DEFAULT_INGESTRA_API_URL + ")";
}

std::string not_required_if_help(const std::string& help, const std::string& partner) {
  // An empty partner is a mistake in how the tree is built, so it throws logic_error and not a
  // usage error.
  if (partner.empty()) throw std::logic_error("'not_required_if' parameter required");
  return trim(help + " NOTE: This argument is mutually exclusive with " + partner);
}

std::string parameter_name(const CLI::Option& option) {
  std::string name = long_name(option);
  // For example "--bucket-name" becomes "bucket_name"; check_option matches partners by this form.
  name.erase(0, name.find_first_not_of('-'));
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

bool is_two_letter_name(const std::string& long_name) { return kTwoLetterNames.count(long_name) > 0; }

std::vector<std::string> rewrite_two_letter_names(std::vector<std::string> args) {
  for (auto& a : args) {
    if (a == "--") break;
    // Only three-character words count, so "-ri" becomes "--ri" while "-rix" or a lone "-r" stay
    // as they are.
    if (a.size() == 3 && a[0] == '-' && is_two_letter_name(a.substr(1))) a = "-" + a;
  }
  return args;
}

// ---- Command ----

CLI::Option* Command::option(const std::string& names, std::string& into, const std::string& help,
                             OptionSpec option_spec) {
  // The default is stored before parsing, so an option left off the line keeps it.
  if (option_spec.default_value) into = *option_spec.default_value;
  auto* opt = app_->add_option(names, into, help);
  std::string kind = kind_of(option_spec);
  return tree_->registered(*app_, opt, std::move(option_spec), kind);
}

CLI::Option* Command::option(const std::string& names, std::optional<std::string>& into,
                             const std::string& help, OptionSpec option_spec) {
  // Without a default this resets to nullopt, so an absent option can be told apart from an empty
  // value.
  into = option_spec.default_value;
  auto* opt = app_->add_option_function<std::string>(
      names, [&into](const std::string& value) { into = value; }, help);
  std::string kind = kind_of(option_spec);
  return tree_->registered(*app_, opt, std::move(option_spec), kind);
}

CLI::Option* Command::multiple(const std::string& names, std::vector<std::string>& into,
                               const std::string& help, OptionSpec option_spec) {
  // Each use takes a single value, and TakeAll keeps the values of every repeat in order.
  auto* opt = app_->add_option(names, into, help)->allow_extra_args(false);
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  std::string kind = kind_of(option_spec);
  return tree_->registered(*app_, opt, std::move(option_spec), kind);
}

CLI::Option* Command::decimal(const std::string& names, std::optional<double>& into,
                              const std::string& help) {
  auto* opt = app_->add_option_function<double>(
      names, [&into](const double& value) { into = value; }, help);
  // No option spec is given, so check_option never checks choices, path or required for a number.
  return tree_->registered(*app_, opt, {}, "NUMBER");
}

CLI::Option* Command::integer(const std::string& names, int& into, const std::string& help,
                              int default_value) {
  into = default_value;
  auto* opt = app_->add_option(names, into, help);
  return tree_->registered(*app_, opt, {}, "INTEGER");
}

CLI::Option* Command::flag(const std::string& names, bool& into, const std::string& help) {
  auto* opt = app_->add_flag(names, into, help);
  return tree_->registered(*app_, opt, {}, "");
}

CLI::Option* Command::no_progress() {
  // The callback runs while parsing, as soon as the flag is seen, before any action starts.
  auto* opt = app_->add_flag_callback("--no-progress", [] { utils::disable_transfer_progress(); },
                                      std::string("No progress line on a terminal (or set ") +
                                          utils::kNoProgressVariable + " to any value)");
  return tree_->registered(*app_, opt, {}, "");
}

CLI::Option* Command::not_required_if(const std::string& names, std::optional<std::string>& into,
                                      const std::string& help, const std::string& partner,
                                      OptionSpec option_spec) {
  std::string full_help = not_required_if_help(help, partner);
  // The target is always cleared; whether this option or its partner must be given is decided in
  // check_option.
  into.reset();
  auto* opt = app_->add_option_function<std::string>(
      names, [&into](const std::string& value) { into = value; }, full_help);
  std::string kind = kind_of(option_spec);
  return tree_->registered(*app_, opt, std::move(option_spec), kind, partner);
}

CLI::Option* Command::format(std::string& into) {
  return option("--format", into, "Command output format. (default: table)",
                {.choices = {"table", "json"}, .default_value = "table"});
}

CLI::Option* Command::pretty_print(bool& into, PrettyHelp help, const std::string& names) {
  return flag(names, into,
              help == PrettyHelp::json ? "Pretty print JSON format" : "Pretty print (only for JSON format)");
}

CLI::Option* Command::ingestra_url(std::string& into, const std::string& short_name) {
  return option("--ingestra-url," + short_name, into, ingestra_url_help(),
                {.default_value = DEFAULT_INGESTRA_API_URL});
}

CLI::Option* Command::ingestra_s3_url(std::optional<std::string>& into) {
  return option("--ingestra-s3-url", into, "Ingestra S3 URL for network checks.");
}

// Indexing creates the command's entry if it is missing, so setting an action also marks the app
// as a command.
void Command::action(std::function<void()> run) { tree_->commands_[app_].action = std::move(run); }

// ---- CommandTree ----

CommandTree::CommandTree(const std::string& program_name, const std::string& description)
    : root_(std::make_unique<CLI::App>(description, program_name)) {
  // Set before any sub-command exists: sub-commands copy the help flag of their parent.
  root_->set_help_flag("--help", "Show this help and exit");
}

CLI::App& CommandTree::group(CLI::App& parent, const std::string& name, const std::string& help,
                             bool hidden) {
  // Groups get no entry in commands_, which is how is_group tells them apart from commands.
  CLI::App* app = parent.add_subcommand(name, help);
  app->group(hidden ? "" : "Commands");  // an empty group hides it from help
  return *app;
}

Command CommandTree::command(CLI::App& parent, const std::string& name, const std::string& help,
                             bool hidden) {
  CLI::App* app = parent.add_subcommand(name, help);
  app->group(hidden ? "" : "Commands");
  commands_[app];  // a command, even one without options
  return Command(*this, *app);
}

CLI::Option* CommandTree::registered(CLI::App& app, CLI::Option* option, OptionSpec option_spec,
                                     std::string kind, std::string partner) {
  // A single-valued option written twice keeps the last value, as users expect.
  if (option->get_expected_max() <= 1) option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // The rules are kept in the order the options were declared, which is also the order of the help
  // table and of the checks for absent options.
  commands_[&app].options.push_back({option, std::move(option_spec), std::move(partner), std::move(kind)});
  return option;
}

const std::vector<CommandTree::OptionRules>& CommandTree::options_of(const CLI::App& app) const {
  // A group has no options; a static empty vector lets the returned reference stay valid.
  static const std::vector<OptionRules> none;
  auto it = commands_.find(&app);
  return it == commands_.end() ? none : it->second.options;
}

// From the root it follows the first parsed subcommand at each level down to the deepest; before
// parsing this is the root itself.
const CLI::App& CommandTree::selected() const {
  const CLI::App* current = root_.get();
  for (;;) {
    auto subs = current->get_subcommands();
    if (subs.empty()) return *current;
    current = subs.front();
  }
}

// Any app without an entry in commands_, the root included, counts as a group.
bool CommandTree::is_group(const CLI::App& app) const { return commands_.count(&app) == 0; }

std::string CommandTree::command_path(const CLI::App& app) const {
  std::vector<std::string> names;
  // The names are gathered from the app up to the root, then joined in reverse, so the root's
  // program name comes first.
  for (const CLI::App* a = &app; a != nullptr; a = a->get_parent()) names.push_back(a->get_name());
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += (path.empty() ? "" : " ") + *it;
  return path;
}

std::string CommandTree::usage_line(const CLI::App& app) const {
  // For example a group gives "Usage: vela-telemetry storage [OPTIONS] COMMAND [ARGS]...", while a
  // command's line ends after [OPTIONS].
  return "Usage: " + command_path(app) + " [OPTIONS]" + (is_group(app) ? " COMMAND [ARGS]..." : "");
}

std::string CommandTree::help(const CLI::App& app) const {
  std::ostringstream out;
  out << usage_line(app) << "\n";
  if (!app.get_description().empty()) out << "\n  " << app.get_description() << "\n";

  // Options: names and kind in one column, help beside it.
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& rules : options_of(app)) {
    std::string left = display_names(*rules.option);
    if (!rules.kind.empty()) left += " " + rules.kind;
    std::string text = rules.option->get_description();
    // An option that has a default is never shown as required, which matches check_option, where
    // the default takes the place of a missing value.
    if (rules.option_spec.required && !rules.option_spec.default_value) text += " (required)";
    if (rules.option_spec.show_default && rules.option_spec.default_value)
      text += " (default: " + *rules.option_spec.default_value + ")";
    rows.emplace_back(left, text);
  }
  // The version and help flags are added after the declared options, so they always come last in
  // the table.
  if (app.get_version_ptr() != nullptr)
    rows.emplace_back(display_names(*app.get_version_ptr()), app.get_version_ptr()->get_description());
  if (app.get_help_ptr() != nullptr)
    rows.emplace_back(display_names(*app.get_help_ptr()), app.get_help_ptr()->get_description());
  std::size_t width = 0;
  for (const auto& [left, text] : rows) width = std::max(width, left.size());
  // The column is at most 34 wide; a longer left side puts its help on the next line, indented to
  // the same column.
  width = std::min<std::size_t>(width, 34);
  out << "\nOptions:\n";
  for (const auto& [left, text] : rows) {
    out << "  " << left;
    if (left.size() > width) out << "\n  " << std::string(width, ' ');
    else out << std::string(width - left.size(), ' ');
    out << "  " << text << "\n";
  }

  // Commands, hidden ones left out.
  auto subs = app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); });
  if (!subs.empty()) {
    std::size_t name_width = 0;
    for (const auto* s : subs) name_width = std::max(name_width, s->get_name().size());
    out << "\nCommands:\n";
    for (const auto* s : subs) {
      out << "  " << s->get_name() << std::string(name_width - s->get_name().size(), ' ') << "  "
          << first_line(s->get_description()) << "\n";
    }
  }
  return out.str();
}

void CommandTree::check_selected() const {
  const CLI::App& app = selected();
  auto it = commands_.find(&app);
  // A group has no rules to check.
  if (it == commands_.end()) return;
  const CommandInfo& info = it->second;

  // Processing order: options as written on the command line, then the absent ones.
  std::vector<const OptionRules*> order;
  auto add = [&order](const OptionRules* r) {
    if (r && std::find(order.begin(), order.end(), r) == order.end()) order.push_back(r);
  };
  // parse_order can list an option once per use, so add keeps only the first place of each.
  for (const CLI::Option* opt : app.parse_order())
    for (const auto& rules : info.options)
      if (rules.option == opt) add(&rules);
  // Absent options are added last in declaration order, so the checks for required options and
  // defaults run after those written on the line.
  for (const auto& rules : info.options) add(&rules);

  // The first rule that fails throws, so the error shown belongs to the earliest option in this
  // order.
  for (const OptionRules* rules : order) check_option(info, *rules);
}

void CommandTree::check_option(const CommandInfo& info, const OptionRules& rules) const {
  const CLI::Option& opt = *rules.option;
  bool present = opt.count() > 0;

  // With partner "b": giving both is an error, giving only b skips this option's checks, and
  // giving neither is an error.
  if (!rules.partner.empty()) {
    const OptionRules* partner = nullptr;
    for (const auto& other : info.options)
      if (parameter_name(*other.option) == rules.partner) partner = &other;
    bool partner_present = partner != nullptr && partner->option->count() > 0;
    std::string self = parameter_name(opt);
    if (partner_present && present)
      throw UsageError("Illegal usage: `" + self + "` is mutually exclusive with `" + rules.partner + "`");
    if (partner_present) return;
    if (!present)
      throw UsageError("Illegal usage: at least on of these options are required: `" + self + "`,`" +
                       rules.partner + "`");
  }

  std::vector<std::string> values;
  if (present) {
    // All values given are checked, including each repeat of a multiple option.
    values = opt.results();
  } else {
    if (rules.option_spec.required && !rules.option_spec.default_value)
      throw UsageError("Missing option: " + long_name(opt));
    // A default that is used is also checked against the choices and the path rule.
    if (rules.option_spec.default_value) values.push_back(*rules.option_spec.default_value);
  }

  for (const auto& value : values) {
    const auto& choices = rules.option_spec.choices;
    if (!choices.empty() && std::find(choices.begin(), choices.end(), value) == choices.end())
      throw UsageError("Invalid value for " + long_name(opt) + ": '" + value + "' is not one of " +
                       join_choices(choices, ", "));
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be checked is reported as not
    // existing.
    if (rules.option_spec.path && !std::filesystem::exists(value, ec))
      throw UsageError("Invalid value for " + long_name(opt) + ": path '" + value + "' does not exist");
  }
}

std::function<void()> CommandTree::selected_action() const {
  auto it = commands_.find(&selected());
  // A group gives an empty function, which run takes as a request to print the group's help.
  return it == commands_.end() ? nullptr : it->second.action;
}

}  // namespace vela::cli
