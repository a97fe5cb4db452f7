#pragma once
// The Salt tools of the node's Salt installation, run for the diagnostics and the node status
// reports.
//
// Which installation: the folders under /opt whose names start with "salt_", the first by name
// (plain files and dangling links are skipped); "/opt/salt_3000.8" when there is none.
//
// Two forms, as everywhere commands are run:
// - The argument-list form runs "bin/salt" with the target "*" (or "bin/salt-call" for the local
//   minion, "bin/salt-key" for keys) followed by the list unchanged, without a shell. Every call
//   that carries a value from an option, a file or another node uses it.
// - The text form takes a text written in the program itself (a ShellText: only a constant can
//   become one). Cut into words, or, with `doNotSplit`, handed to /bin/sh after the tool's path
//   and the quoted target '*'. The installation's path never enters the shell text: it is handed
//   to the shell as an argument.
//
// Every call has a time limit (SALT_COMMAND_TIME_LIMIT unless the caller's SaltSetup says
// otherwise): a Salt master waiting on a minion that never answers would otherwise hold its caller
// for good. Past the limit the tool and everything it started in its process group are stopped,
// the result has timed_out set, a non-zero status, and a line on standard error saying so, which
// is also logged as an error.
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "utils/run_command.hpp"

namespace vela::utils {

// Where the Salt installations live, and the one used when none is found there.
inline constexpr const char* SALT_PARENT_FOLDER = "/opt";
inline constexpr const char* DEFAULT_SALT_FOLDER = "/opt/salt_3000.8";

// The health reports give each minion 120 s for its remote command ("timeout=120"); the master
// needs some time on top to gather the answers. Past this the call is taken as hung.
inline constexpr std::chrono::seconds SALT_COMMAND_TIME_LIMIT{300};

// The Salt installation's folder: see the rule at the top of this file.
std::filesystem::path find_salt_folder(const std::filesystem::path& parent = SALT_PARENT_FOLDER);

struct SaltSetup {
  // The folder holding bin/salt, bin/salt-call and bin/salt-key; none: find_salt_folder() at the call.
  std::optional<std::filesystem::path> folder;
  std::chrono::milliseconds time_limit = SALT_COMMAND_TIME_LIMIT;
};

struct SaltCall {
  bool local = false;       // the local minion (bin/salt-call) instead of every minion
  bool doNotSplit = false;  // text form only: run through /bin/sh
};

// Text form, e.g. run_salt_command("test.ping") or run_salt_command("test.ping | tail -1", {.doNotSplit = true}).
CommandResult run_salt_command(ShellText command, SaltCall call = {}, const SaltSetup& setup = {});
// Argument-list form, e.g. run_salt_command({"cmd.run", value, "--out=json"}).
CommandResult run_salt_command(const std::vector<std::string>& arguments, SaltCall call = {},
                               const SaltSetup& setup = {});
// A braced list, even of one text ({"test.ping"}), is the argument-list form.
inline CommandResult run_salt_command(std::initializer_list<std::string> arguments, SaltCall call = {},
                                      const SaltSetup& setup = {}) {
  return run_salt_command(std::vector<std::string>(arguments), call, setup);
}

// "bin/salt-key" and the text, through /bin/sh (fixed texts only).
CommandResult run_salt_key_command(ShellText arguments, const SaltSetup& setup = {});
// "bin/salt-key" with the list unchanged, without a shell.
CommandResult run_salt_key_command(const std::vector<std::string>& arguments, const SaltSetup& setup = {});
inline CommandResult run_salt_key_command(std::initializer_list<std::string> arguments, const SaltSetup& setup = {}) {
  return run_salt_key_command(std::vector<std::string>(arguments), setup);
}

}  // namespace vela::utils
