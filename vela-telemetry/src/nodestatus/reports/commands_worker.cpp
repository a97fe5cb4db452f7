/*
 * Runs command lines through the program runner with logging, either once each for `nodestatus
 * update` or repeatedly on a schedule thread in CommandsWorker. The worker's stop() sets stopped_
 * under the mutex, wakes the condition variable to end a wait, and writes the eventfd that is
 * handed to the runner as its cancel descriptor. loop() checks stopped_ before each command.
 */
#include "nodestatus/reports/commands_worker.hpp"

#include <sys/eventfd.h>

#include <cstdint>
#include <stdexcept>

#include "nodestatus/reports/monitor_config.hpp"
#include "utils/logging.hpp"
#include "utils/program_runner.hpp"
#include "utils/run_command.hpp"

namespace vela::nodestatus {
namespace {

const utils::Logger& log() {
  static const utils::Logger logger("nodestatus.server");
  return logger;
}

struct CommandRun {
  CommandOutcome outcome;
  std::string start_error;
};

CommandRun run_logged(const std::string& command_line, int cancel_fd) {
  log().debug("Running command: " + command_line);
  utils::ProgramRun run;
  run.argv = utils::split_command(command_line);
  run.cancel_fd = cancel_fd;
  const utils::ProgramResult result = utils::run_program(run);
  if (!result.started) {
    log().error(result.start_error);
    // The start error travels back so run_commands_once can throw it.
    return {CommandOutcome::not_started, result.start_error};
  }
  if (result.cancelled) {
    log().debug("Command stopped: " + command_line);
    // A command ended by stop() counts as failed but logs no error.
    return {CommandOutcome::failed, {}};
  }
  if (result.succeeded()) return {CommandOutcome::succeeded, {}};
  // A command killed by a signal reports the signal negated: signal 9 gives -9.
  const int status = result.signal != 0 ? -result.signal : result.exit_status;
  log().debug("Exit code of the command was: " + std::to_string(status));
  log().error(result.standard_error);
  return {CommandOutcome::failed, {}};
}

}  // namespace

CommandOutcome run_scheduled_command(const std::string& command_line, int cancel_fd) {
  return run_logged(command_line, cancel_fd).outcome;
}

void run_commands_once(const std::vector<std::string>& commands) {
  for (const auto& line : commands) {
    CommandRun run = run_logged(line, -1);
    // A failing command is only logged; one that cannot start ends the run with its start error.
    if (run.outcome == CommandOutcome::not_started) throw std::runtime_error(run.start_error);
  }
}

CommandsWorker::CommandsWorker(std::string thread_name, std::chrono::seconds first_wait, std::chrono::seconds wait,
                               std::vector<std::string> commands)
    : thread_name_(std::move(thread_name)),
      first_wait_(first_wait),
      wait_(wait),
      commands_(std::move(commands)),
      cancel_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!cancel_) throw std::runtime_error("Cannot create the schedule's stop descriptor");
}

void CommandsWorker::start() { thread_ = std::thread([this] { loop(); }); }

void CommandsWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second stop() finds stopped_ set and writes nothing more.
    if (!stopped_) {
      stopped_ = true;
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(cancel_.get(), &one, sizeof one);
    }
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool CommandsWorker::wait(std::chrono::seconds duration) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and a stop() that came before the wait began; wait_for
  // returns true when stopped, hence the negation.
  return !wake_.wait_for(lock, duration, [this] { return stopped_; });
}

void CommandsWorker::loop() {
  utils::set_thread_name(thread_name_);
  // A stop during the first wait ends the thread before any command runs.
  if (!wait(first_wait_)) return;
  for (;;) {
    // A command that cannot start is logged (run_logged) and tried again next period: the
    // schedule never ends while the server goes on serving old reports.
    for (const auto& line : commands_) {
      {
        std::lock_guard lock(mutex_);
        // Checked before each command, so after a stop between two commands no further one runs.
        if (stopped_) return;
      }
      run_logged(line, cancel_.get());
    }
    if (!wait(wait_)) return;
  }
}

void update(const std::filesystem::path& config_path) {
  const NodeStatusConfig config = load_node_status_config(config_path);
  run_commands_once(config.commands);
}

}  // namespace vela::nodestatus
