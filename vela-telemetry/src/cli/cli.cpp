/*
 * Builds the command tree for the name the program was started under, parses the command line into
 * it and runs the selected command's action. run sets up logging and reads the version before it
 * builds anything. Parse and usage errors print the usage line and return 2, help and version
 * requests print and return 0, and a group picked without a command prints its help.
 */
#include "cli/cli.hpp"

#include <algorithm>
#include <iostream>

#include "cli/groups.hpp"
#include "utils/logging.hpp"
#include "utils/version.hpp"

namespace vela::cli {
namespace {

std::string base_name(const char* argv0) {
  // With no argv[0], the main program name is used, so the full tree is built.
  std::string name = argv0 ? argv0 : PROGRAM_NAME;
  auto slash = name.rfind('/');
  // For example "/usr/bin/vela-doctor" gives "vela-doctor", which picks the doctor tree.
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

void add_completion_command(CommandTree& tree) {
  Command cmd = tree.command(tree.root(), "completion", "Print the bash completion script", /*hidden=*/true);
  // The action keeps a pointer to the tree, so the tree must still exist when the action runs; run
  // keeps it alive until then.
  CommandTree* t = &tree;
  cmd.action([t] {
    std::cout << bash_completion_script(*t);
    // Each alias gets its own tree, built without words, so the completion script covers all three
    // program names.
    for (const char* alias : {DOCTOR_PROGRAM_NAME, NODESTATUS_PROGRAM_NAME})
      std::cout << bash_completion_script(*build_command_tree(alias, ""));
    std::cout << std::flush;
  });
}

// Usage errors: the command's usage line and the message on standard error, exit status 2.
int usage_error(const CommandTree& tree, const std::string& message) {
  std::cerr << tree.usage_line(tree.selected()) << "\n" << "Error: " << message << std::endl;
  return 2;
}

}  // namespace

std::unique_ptr<CommandTree> build_command_tree(const std::string& invoked_as, const std::string& version,
                                                const std::vector<std::string>* words) {
  const std::string doctor_help = "System diagnostics related operations (VELA specific)";
  const std::string nodestatus_help = "Node status monitor for VELA VM nodes";

  if (invoked_as == DOCTOR_PROGRAM_NAME) {
    auto tree = std::make_unique<CommandTree>(DOCTOR_PROGRAM_NAME, doctor_help);
    add_doctor_commands(*tree, tree->root());
    return tree;
  }
  if (invoked_as == NODESTATUS_PROGRAM_NAME) {
    auto tree = std::make_unique<CommandTree>(NODESTATUS_PROGRAM_NAME, nodestatus_help);
    add_nodestatus_commands(*tree, tree->root());
    return tree;
  }

  // named reads *words, so it is only reached when words is not null; the check in everything
  // comes first and stops the call.
  auto named = [words](const char* word) { return std::find(words->begin(), words->end(), word) != words->end(); };
  // For example the words {"storage", "ls"} fill only the storage group with commands. Every group
  // is still added, so help lists all of them.
  const bool everything = words == nullptr || named("completion");
  auto tree = std::make_unique<CommandTree>(PROGRAM_NAME, "");
  CLI::App& root = tree->root();
  root.set_version_flag("--version", version, "Show the version and exit");
  auto add_group = [&](const char* name, const std::string& help, auto add_commands, bool hidden = false) {
    CLI::App& group = tree->group(root, name, help, hidden);
    if (everything || named(name)) add_commands(*tree, group);
  };
  add_group("gleanix", "File collector related commands", add_gleanix_commands);
  add_group("metricscollector", "Metrics collector related commands", add_metricscollector_commands);
  add_group("nodestatus", nodestatus_help, add_nodestatus_commands);
  add_group("storage", "Storage related commands", add_storage_commands);
  add_group("ingestra", "Ingestra related commands", add_ingestra_commands);
  add_group("orbis", "Quorvan Support Hub operations", add_orbis_commands, /*hidden=*/true);
  add_group("doctor", doctor_help, add_doctor_commands);
  add_group("utils", "Helper commands",
            [&version](CommandTree& t, CLI::App& group) { add_utils_commands(t, group, version); });
  add_completion_command(*tree);
  return tree;
}

void parse_command_line(CommandTree& tree, std::vector<std::string> args) {
  // Two-letter names are rewritten while the words are still in command-line order, so a "--"
  // stops the rewrite at the right place.
  args = rewrite_two_letter_names(std::move(args));
  std::reverse(args.begin(), args.end());  // the parser takes its words last-first
  tree.root().parse(args);
  // The option rules are checked only after parsing, when the selected command and the options
  // written on the line are known.
  tree.check_selected();
}

int run(int argc, char** argv) {
  // Start-up order: logging first, then the version, then the command line.
  utils::setup_logger();
  const std::string version = utils::get_binary_version();

  // argv[0] is skipped; with argc 0 the start and end are the same and the word list is empty.
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  // The same words are used to choose which groups get their commands and to parse, so a group
  // named on the line is always filled.
  auto tree = build_command_tree(base_name(argc > 0 ? argv[0] : nullptr), version, &words);
  try {
    parse_command_line(*tree, words);
  } catch (const CLI::CallForHelp&) {
    std::cout << tree->help(tree->selected()) << std::flush;
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << std::endl;
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error(*tree, e.what());
  } catch (const UsageError& e) {
    return usage_error(*tree, e.what());
  }

  auto action = tree->selected_action();
  if (!action) {  // a group without a command
    std::cout << tree->help(tree->selected()) << std::flush;
    return 0;
  }
  // Any exception from the action reaches the caller; 0 is returned only when the action comes
  // back normally.
  action();
  return 0;
}

}  // namespace vela::cli
