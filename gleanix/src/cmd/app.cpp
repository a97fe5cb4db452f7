/*
 * Parses the command line into one of four paths: program help, version, the hidden completion
 * word list, or the collect command with its flags handed to Collect. Run reads program flags
 * until the first non-flag argument, then the command; parseCollectFlags reads the collect flags
 * into CollectFlags. Every parse failure is thrown as a UsageError and caught only in Run, which
 * prints the message, the help of the program or of collect, and the message again, then returns
 * 1. All text, errors included, goes to the one output stream.
 */
#include "cmd/app.hpp"

#include <charconv>
#include <optional>

#include "cmd/collect.hpp"

namespace gleanix::cmd {

namespace {

// Hidden flag for shell completion scripts: prints the words that may follow.
constexpr const char* kCompletionFlag = "generate-completion";

// A failed parse of the command line: shown with the help of the command it concerns.
struct UsageError {
  std::string message;
  // Picks which help follows the message: collect's when true, the program's otherwise.
  bool inCollect;
};

void programHelp(std::ostream& out) {
  out << kProgramName << " " << kVersion << " - " << kProgramUsage << "\n\n"
      << "Usage: " << kProgramName << " [--help | --version] <command> [options]\n\n"
      << "Commands:\n"
      << "  " << CollectCommand().name << "    " << CollectCommand().usage << "\n"
      << "  help, h    Show help for the program, or for the command named after it\n\n"
      << "Options:\n"
      << "  -h, --help       Show this help\n"
      << "  -v, --version    Show the version\n";
}

void collectHelp(std::ostream& out) {
  const Command command = CollectCommand();
  out << command.usage << "\n\n"
      << "Usage: " << kProgramName << " " << command.name << " [options]\n\n"
      << "Options:\n";
  // Flag column and usage column; e.g. "-s, --start-time millis" is 23 characters, the widest of
  // the collect rows, so every usage starts 2 + 23 + 4 = 29 columns in.
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& flag : command.flags) {
    std::string usage = flag.usage;
    if (flag.kind == FlagKind::Integer) usage += " (default: 0)";
    // An empty alias is four spaces, keeping long names aligned under the ones that have an alias.
    const std::string alias = *flag.alias ? std::string("-") + flag.alias + ", " : std::string("    ");
    const char* value = flag.kind == FlagKind::Integer ? " millis" : flag.kind == FlagKind::Text ? " text" : "";
    rows.emplace_back(alias + "--" + flag.name + value, usage);
  }
  rows.emplace_back("-h, --help", "Show this help");
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [names, usage] : rows) {
    out << "  " << names << std::string(width - names.size() + 4, ' ') << usage << "\n";
  }
}

// "-x", "--x", "-x=v" and "--x=v": the name and, when written with "=", the value.
bool splitFlag(const std::string& arg, std::string& name, std::optional<std::string>& value) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  const size_t dashes = arg[1] == '-' ? 2 : 1;
  name = arg.substr(dashes);
  // Rejects "--" (empty name), "---x" and "-=v"; "--config=a=b" splits at the first "=" into name
  // "config" and value "a=b".
  if (name.empty() || name[0] == '-' || name[0] == '=') return false;
  const size_t eq = name.find('=');
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  return true;
}

std::optional<int64_t> parseInteger(const std::string& text) {
  int64_t number = 0;
  // A leading "+" is skipped only when digits could follow, so "+1500" gives 1500 and "+" alone
  // fails; "-5" is accepted by from_chars.
  const char* begin = text.data() + (text.size() > 1 && text[0] == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(begin, end, number);
  // Fails on empty text, trailing characters such as "12ms", and values outside int64_t.
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return number;
}

enum class Outcome { Run, Done };

// Parses the collect flags after the command name. Parsing stops at "--" or the first argument
// that is not a flag; the rest is ignored.
Outcome parseCollectFlags(const std::vector<std::string>& args, size_t i, CollectFlags& flags, std::ostream& out) {
  const Command command = CollectCommand();
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    std::string name;
    std::optional<std::string> value;
    if (!splitFlag(arg, name, value)) break;
    if (name == "help" || name == "h") {
      collectHelp(out);
      return Outcome::Done;
    }
    if (name == kCompletionFlag) {
      for (const auto& flag : command.flags) out << "--" << flag.name << "\n";
      return Outcome::Done;
    }
    const FlagSpec* matched = nullptr;
    for (const auto& flag : command.flags) {
      // Long name or alias; a flag given twice simply overwrites the earlier value.
      if (name == flag.name || (*flag.alias && name == flag.alias)) matched = &flag;
    }
    if (matched == nullptr) throw UsageError{"unknown flag: -" + name, true};
    if (matched->kind == FlagKind::Switch) {
      // A switch accepts no separate value: "--dry-run false" sets it and then stops parsing at
      // "false".
      if (value && *value != "true" && *value != "false")
        throw UsageError{"invalid value \"" + *value + "\" for flag -" + name + ": true or false", true};
      (std::string(matched->name) == "dry-run" ? flags.dryRun : flags.noProgress) = !value || *value == "true";
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) throw UsageError{"missing value for flag -" + name, true};
      // The next argument is taken as the value whatever it looks like, so "-c -l" sets config to
      // "-l".
      value = args[++i];
    }
    if (matched->kind == FlagKind::Integer) {
      const auto number = parseInteger(*value);
      if (!number) throw UsageError{"invalid value \"" + *value + "\" for flag -" + name + ": not a whole number", true};
      (std::string(matched->name) == "start-time" ? flags.startTime : flags.endTime) = *number;
    } else {
      (std::string(matched->name) == "config" ? flags.config : flags.labels) = *value;
    }
  }
  return Outcome::Run;
}

void completeProgram(std::ostream& out) { out << CollectCommand().name << "\nhelp\nh\n"; }

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out) {
  // An empty argument list falls back to the program name, used by Collect to find the executable
  // folder.
  const std::string invocationName = args.empty() ? kProgramName : args[0];
  bool inCollect = false;
  try {
    size_t i = 1;
    // Program-level flags come before the command.
    for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
      std::string name;
      std::optional<std::string> value;
      if (args[i] == "--") {
        ++i;
        break;
      }
      if (!splitFlag(args[i], name, value)) throw UsageError{"unknown flag: " + args[i], false};
      // Any value after "=" is ignored: "--help=x" still prints help.
      if (name == "help" || name == "h") {
        programHelp(out);
        return 0;
      }
      if (name == "version" || name == "v") {
        out << kProgramName << " version " << kVersion << "\n";
        return 0;
      }
      if (name == kCompletionFlag) {
        completeProgram(out);
        return 0;
      }
      throw UsageError{"unknown flag: -" + name, false};
    }
    // No command after the flags is not an error: help, exit 0.
    if (i >= args.size()) {
      programHelp(out);
      return 0;
    }
    const std::string& command = args[i];
    if (command == "help" || command == "h") {
      if (i + 1 < args.size() && args[i + 1] == CollectCommand().name) {
        collectHelp(out);
      } else if (i + 1 < args.size()) {
        out << "Unknown help topic: " << args[i + 1] << "\n";
        return 1;
      } else {
        programHelp(out);
      }
      return 0;
    }
    // Unknown commands return 1 with one line, not through UsageError, so no help block is
    // printed.
    if (command != CollectCommand().name) {
      out << "Unknown command: " << command << " (see '" << kProgramName << " help')\n";
      return 1;
    }
    // Set before parsing so a UsageError from the collect flags brings collect's help.
    inCollect = true;
    CollectFlags flags;
    if (parseCollectFlags(args, i + 1, flags, out) == Outcome::Done) return 0;
    if (auto err = Collect(flags, invocationName, out)) {
      out << err->message << "\n";
      return 1;
    }
    return 0;
  } catch (const UsageError& e) {
    out << "Invalid command line: " << e.message << "\n\n";
    if (e.inCollect || inCollect) {
      collectHelp(out);
    } else {
      programHelp(out);
    }
    // The message is repeated after the help so it stays visible below a long help text.
    out << e.message << "\n";
    return 1;
  }
}

}  // namespace gleanix::cmd
