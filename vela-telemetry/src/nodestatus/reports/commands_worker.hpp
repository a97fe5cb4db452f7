#pragma once
// The monitor's schedules: a thread that waits a first wait, then runs its command lines in
// order, waits, and again, until it is stopped. Command lines are cut at white space and run
// without a shell. A stop ends a wait at once and ends a command that is still running.
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/unique_fd.hpp"

namespace vela::nodestatus {

enum class CommandOutcome { succeeded, failed, not_started };

// Runs one command line: logs "Running command: ..." at debug level, and for a non-zero exit
// status that status (debug) and the command's error output (error). A program that cannot be
// started is logged at error level too. `cancel_fd` as in utils::ProgramRun.
CommandOutcome run_scheduled_command(const std::string& command_line, int cancel_fd = -1);

class CommandsWorker {
 public:
  CommandsWorker(std::string thread_name, std::chrono::seconds first_wait, std::chrono::seconds wait,
                 std::vector<std::string> commands);
  ~CommandsWorker() { stop(); }
  CommandsWorker(const CommandsWorker&) = delete;
  CommandsWorker& operator=(const CommandsWorker&) = delete;

  void start();
  // Ends the current wait or command and joins the thread.
  void stop();

 private:
  void loop();
  // False when the wait ended by stop().
  bool wait(std::chrono::seconds duration);

  std::string thread_name_;
  std::chrono::seconds first_wait_, wait_;
  std::vector<std::string> commands_;
  utils::UniqueFd cancel_;  // readable once stopped: ends a running command
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

// `nodestatus update`: each command once, in order. A command that fails is logged and the next
// one runs; one that cannot be started ends the run with an error (std::runtime_error).
void run_commands_once(const std::vector<std::string>& commands);

// `nodestatus update`: each command of the monitor's configuration once, in order (whatever
// `scheduledSaltUpdates` says).
void update(const std::filesystem::path& config_path);

}  // namespace vela::nodestatus
