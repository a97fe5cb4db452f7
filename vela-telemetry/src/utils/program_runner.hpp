#pragma once
// The one runner of external programs. A program is started from an argument vector, never
// through a shell, with standard input empty and closed unless the caller gives it, both output
// streams drained together (so neither can fill up and stall the program), and its exit status
// or ending signal reported. Nothing of this process leaks into the child: every descriptor
// beyond 0, 1 and 2 is closed in it, and signal mask and dispositions start from the defaults.
//
// With a time limit the child runs in a process group of its own: at the limit the whole group
// (the child and every descendant that stayed in it) gets SIGTERM, and SIGKILL after a short
// grace or as soon as the child itself has ended. Without a time limit the child stays in the
// caller's process group, so a terminal's Ctrl-C reaches it as it reaches the caller.
//
// Once the child has ended, descendants that still hold its output streams are not waited for:
// what they write within a short moment is kept, then the streams are closed.
//
// Safe to call from several threads at once (the child is started without forking this
// process). The inherited environment is copied at the call under process_env's lock, so
// changes made through process_env in other threads meanwhile are safe.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/unique_fd.hpp"

namespace vela::utils {

struct ProgramRun {
  std::vector<std::string> argv;                        // argv[0] searched on PATH when it has no '/'; never a shell
  std::optional<std::vector<std::string>> environment;  // "NAME=value" entries; nullopt: inherit
  std::optional<std::chrono::milliseconds> time_limit;  // then SIGTERM to the child's process group, grace, SIGKILL
  std::string working_directory;                        // empty: inherit
  std::optional<std::string> standard_input;            // nullopt: empty and closed
  // A descriptor (an eventfd, stop_fd()) that turns readable when the program must end early: it
  // is then ended as at a time limit. Given, the child runs in a process group of its own.
  int cancel_fd = -1;
  // The program writes its standard error straight to this process's (nothing is kept in
  // standard_error): for programs whose errors belong to the user, however much they write.
  bool standard_error_attached = false;
};

struct ProgramResult {
  bool started = false;
  std::string start_error;       // why it could not start (missing program, ...)
  int exit_status = -1;          // set when the child exited
  int signal = 0;                // set when a signal ended it
  bool timed_out = false;
  bool cancelled = false;  // ended early through cancel_fd
  std::string standard_output, standard_error;  // drained together
  bool succeeded() const { return started && !timed_out && !cancelled && signal == 0 && exit_status == 0; }
};

// Runs the program to its end (or its time limit) and returns what it printed and how it ended.
// Never throws for anything the program does; a program that cannot be started (missing, not
// executable, bad working folder, no descriptors left) gives started == false and start_error.
ProgramResult run_program(const ProgramRun& run);

// The same, with the program's standard output written to `standard_output_file` (created or
// truncated, mode 0644 before the umask) instead of kept in memory: for output too large to hold.
// A file that cannot be opened is reported like a program that cannot start.
ProgramResult run_program_to_file(const ProgramRun& run, const std::filesystem::path& standard_output_file);

// The same, with the program writing straight to this process's standard output and error
// (nothing is captured): for handing the terminal over to another program.
ProgramResult run_program_attached(const ProgramRun& run);

// Hands this process's place over to a program: it writes straight to this process's streams, and
// SIGTERM or SIGINT sent to this process alone is passed on to it (one typed at a terminal reaches
// the whole group anyway). argv[0] is used as given, without a search; `environment` is complete.
// Returns the program's exit status, or 128 + N when signal N ended it; throws
// std::runtime_error when it cannot be started or waited for.
int hand_over_to_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

// Replaces this process with a program (execv): the same process ID, environment and streams, so
// a service manager that watches the process keeps watching the program. argv[0] is the
// program's path, used without a search. Returns only by throwing std::runtime_error when the
// program cannot be started.
[[noreturn]] void replace_process_with(const std::vector<std::string>& argv);

// The running program's file (through /proc/self/exe); nullopt when the system does not say.
std::optional<std::filesystem::path> running_program();
// A program installed in the same folder as the running one.
std::filesystem::path program_beside_this_one(const std::string& name);

// The argument vector as one line for log messages: arguments joined by blanks, unquoted.
std::string command_line_text(const std::vector<std::string>& argv);

}  // namespace vela::utils
