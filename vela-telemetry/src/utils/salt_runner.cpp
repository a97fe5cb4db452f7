/*
 * Builds command lines for the salt, salt-call and salt-key tools of one installation and runs
 * them through run_command, either as an argument list or through /bin/sh. Every path ends in
 * run_limited, which applies the setup's time limit and reports a timeout. The installation folder
 * comes from SaltSetup or is looked up again with find_salt_folder on each call, never cached.
 */
#include "utils/salt_runner.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "utils/logging.hpp"
#include "utils/program_runner.hpp"

namespace vela::utils {
namespace {

namespace fs = std::filesystem;

// A function-local static, so the logger is made on first use only.
const Logger& logger() {
  static const Logger instance("utils.salt_runner");
  return instance;
}

constexpr const char* kSaltName = "salt";
constexpr const char* kLocalName = "salt-call";
constexpr const char* kKeyName = "salt-key";
constexpr const char* kAllMinions = "*";

fs::path salt_folder(const SaltSetup& setup) { return setup.folder ? *setup.folder : find_salt_folder(); }

fs::path tool(const fs::path& folder, const char* name) { return folder / "bin" / name; }

// On a timeout the line is both logged and appended to standard error. The status is set to 1 only
// when the runner reported 0, so a negative signal status stays. Seconds are truncated: a limit of
// 1500 ms reads as 1.
CommandResult run_limited(const std::vector<std::string>& argv, const SaltSetup& setup) {
  CommandResult result = run_command(argv, CommandOptions{.time_limit = setup.time_limit});
  if (result.timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(setup.time_limit).count();
    const std::string line =
        fmt::format("Salt command stopped after {} seconds without an answer: {}", seconds, command_line_text(argv));
    logger().error(line);
    if (!result.standard_error.empty() && result.standard_error.back() != '\n') result.standard_error += '\n';
    result.standard_error += line + '\n';
    if (result.exit_status == 0) result.exit_status = 1;
  }
  return result;
}

// The tool's path goes to the shell as $0, so no folder name is ever parsed as shell text.
CommandResult run_through_shell(const fs::path& tool_path, std::string_view target, ShellText text,
                                const SaltSetup& setup) {
  // With target "*" and the text "test.ping | tail -1" the script is "$0" '*' test.ping | tail -1;
  // the single quotes keep the shell from expanding "*" as a file pattern.
  std::string script = "\"$0\"";
  if (!target.empty()) script += fmt::format(" '{}'", target);
  script += ' ';
  script += text.text();
  // With sh -c, the first argument after the script becomes $0, which is how the tool path reaches
  // the script.
  return run_limited({"/bin/sh", "-c", script, tool_path.string()}, setup);
}

}  // namespace

// An unreadable or missing parent ends the loop through `ec` and yields the default. is_directory
// follows links, so a link to a directory counts, and an error there counts as not a directory.
// The minimum is by byte order, so "salt_10" comes before "salt_9".
fs::path find_salt_folder(const fs::path& parent) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (name.rfind("salt_", 0) == 0 && it->is_directory(type_ec)) names.push_back(name);
  }
  if (names.empty()) return DEFAULT_SALT_FOLDER;
  return parent / *std::min_element(names.begin(), names.end());
}

// The local form runs salt-call with no target; otherwise salt gets "*" before the command words.
CommandResult run_salt_command(ShellText command, SaltCall call, const SaltSetup& setup) {
  const fs::path folder = salt_folder(setup);
  const fs::path program = tool(folder, call.local ? kLocalName : kSaltName);
  const std::string_view target = call.local ? "" : kAllMinions;
  if (call.doNotSplit) return run_through_shell(program, target, command, setup);
  std::vector<std::string> argv{program.string()};
  if (!target.empty()) argv.emplace_back(target);
  for (auto& word : split_command(command.text())) argv.push_back(std::move(word));
  return run_limited(argv, setup);
}

// The arguments follow the tool and target unchanged, so no value here is ever split or
// shell-parsed.
CommandResult run_salt_command(const std::vector<std::string>& arguments, SaltCall call, const SaltSetup& setup) {
  const fs::path folder = salt_folder(setup);
  std::vector<std::string> argv{tool(folder, call.local ? kLocalName : kSaltName).string()};
  if (!call.local) argv.emplace_back(kAllMinions);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_limited(argv, setup);
}

// salt-key takes no target, so the script is the quoted $0 followed by the text.
CommandResult run_salt_key_command(ShellText arguments, const SaltSetup& setup) {
  return run_through_shell(tool(salt_folder(setup), kKeyName), "", arguments, setup);
}

CommandResult run_salt_key_command(const std::vector<std::string>& arguments, const SaltSetup& setup) {
  std::vector<std::string> argv{tool(salt_folder(setup), kKeyName).string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_limited(argv, setup);
}

}  // namespace vela::utils
