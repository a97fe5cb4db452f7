// The bash completion script: generated from the command tree, so it always matches it.
#include <sstream>

#include "cli/groups.hpp"

namespace vela::cli {
namespace {

// CLI11 gives a hidden subcommand an empty group, so this test leaves hidden commands, such as
// doctor's `server` and `service systemd`, out of every word list and command path in the script.
bool visible(const CLI::App* app) { return !app->get_group().empty(); }

// One case branch per group or command: the words after the program name, joined by blanks.
void describe(const CommandTree& tree, const CLI::App& app, const std::string& path, std::ostringstream& out) {
  // The words a branch offers: the visible subcommand names first, then every option spelling,
  // then --version when the app has one, and --help last.
  std::string words;
  auto subs = app.get_subcommands([](const CLI::App* s) { return visible(s); });
  for (const auto* s : subs) words += s->get_name() + " ";
  std::string path_options, choice_cases;
  for (const auto& rules : tree.options_of(app)) {
    std::string names;
    for (const auto& s : rules.option->get_snames()) names += "-" + s + " ";
    for (const auto& l : rules.option->get_lnames()) names += (is_two_letter_name(l) ? "-" : "--") + l + " ";
    words += names;
    // An option with no short or long name adds nothing to complete and gets no value case, so it
    // is skipped.
    if (names.empty()) continue;
    names.pop_back();
    // The space-separated spellings become one bash case pattern, e.g. "-o --output" gives
    // "-o|--output", which matches whichever spelling is the previous word.
    std::string pattern = names;
    for (auto& c : pattern)
      if (c == ' ') c = '|';
    // After a path option, filenames are offered; after a choices option, only its fixed values;
    // any other option falls through to the branch's word list.
    if (rules.option_spec.path) {
      choice_cases += "        " + pattern + ") COMPREPLY=($(compgen -f -- \"$cur\")); return;;\n";
    } else if (!rules.option_spec.choices.empty()) {
      std::string choices;
      for (const auto& c : rules.option_spec.choices) choices += (choices.empty() ? "" : " ") + c;
      choice_cases += "        " + pattern + ") COMPREPLY=($(compgen -W \"" + choices + "\" -- \"$cur\")); return;;\n";
    }
  }
  if (app.get_version_ptr()) words += "--version ";
  words += "--help";
  // The branch key is the command path without the program name; the root's branch is "".
  out << "    \"" << path << "\")\n";
  if (!choice_cases.empty()) out << "      case \"$prev\" in\n" << choice_cases << "      esac\n";
  out << "      COMPREPLY=($(compgen -W \"" << words << "\" -- \"$cur\"));;\n";
  // Depth-first: a child's key is the parent key plus its name, e.g. "doctor" then "doctor
  // network".
  for (const auto* s : subs) describe(tree, *s, path.empty() ? s->get_name() : path + " " + s->get_name(), out);
}

}  // namespace

std::string bash_completion_script(const CommandTree& tree) {
  const CLI::App& root = tree.root();
  // Dashes in the program name become underscores in the function name, e.g. "vela-telemetry"
  // gives "_vela_telemetry".
  std::string fn = "_" + root.get_name();
  for (auto& c : fn)
    if (c == '-') c = '_';
  std::ostringstream out;
  // Words starting with "-" are skipped, and any other word joins the path only if the extended
  // path is a known command path, so an option value such as "json" after --format does not change
  // the path.
  out << "# bash completion for " << root.get_name() << "\n"
      << fn << "() {\n"
      << "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\" path=\"\" w i\n"
      << "  # The command path: the words so far that name groups and commands.\n"
      << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      << "    w=\"${COMP_WORDS[i]}\"\n"
      << "    case \"$w\" in -*) continue;; esac\n"
      << "    if _" << fn.substr(1) << "_is_command \"${path:+$path }$w\"; then path=\"${path:+$path }$w\"; fi\n"
      << "  done\n"
      << "  case \"$path\" in\n";
  describe(tree, root, "", out);
  out << "  esac\n}\n";

  // The list of command paths, for telling command words from option values.
  out << "_" << fn.substr(1) << "_is_command() {\n  case \"$1\" in\n";
  // A stack walk collects every visible command path into one case pattern joined by "|", e.g.
  // "doctor"|"doctor network"; the is_command function answers 0 only for these.
  std::vector<std::pair<const CLI::App*, std::string>> todo{{&root, ""}};
  std::string all;
  while (!todo.empty()) {
    auto [app, path] = todo.back();
    todo.pop_back();
    for (const auto* s : app->get_subcommands([](const CLI::App* s) { return visible(s); })) {
      std::string p = path.empty() ? s->get_name() : path + " " + s->get_name();
      all += (all.empty() ? "\"" : "|\"") + p + "\"";
      todo.emplace_back(s, p);
    }
  }
  out << "    " << all << ") return 0;;\n  esac\n  return 1\n}\n";
  // Registers the function for the program name, so bash calls it on each completion request.
  out << "complete -F " << fn << " " << root.get_name() << "\n";
  return out.str();
}

}  // namespace vela::cli
