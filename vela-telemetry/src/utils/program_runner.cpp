#include "utils/program_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "utils/process_env.hpp"

namespace vela::utils {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Between SIGTERM and SIGKILL after a time limit.
constexpr milliseconds kGrace{2000};
// How long output is still read from descendants once the child itself has ended.
constexpr milliseconds kLinger{500};
// Without a process descriptor the child's end is looked for at this pace.
constexpr milliseconds kExitPollStep{20};
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

enum class OutputMode { capture, file, attached };

std::string error_text(int err) { return std::strerror(err); }

// Descriptors 0-2 are the child's standard streams: a pipe end that landed there (because this
// process runs with one of them closed) would be overwritten by the child's own set-up.
bool move_above_standard_streams(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

bool make_pipe(UniquePipe& pipe, int& err) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    err = errno;
    return false;
  }
  pipe.read_end.reset(ends[0]);
  pipe.write_end.reset(ends[1]);
  if (!move_above_standard_streams(pipe.read_end) || !move_above_standard_streams(pipe.write_end)) {
    err = errno;
    return false;
  }
  return true;
}

void set_nonblocking(const UniqueFd& fd) { ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK); }

std::optional<std::string> environment_value(const std::vector<std::string>& environment, const std::string& name) {
  const std::string prefix = name + "=";
  for (const auto& entry : environment)
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
  return std::nullopt;
}

// The file to execute: a name with '/' as given; else the first executable regular file of that
// name along the search path (of the given environment when it sets one, else of this process).
std::string find_program(const ProgramRun& run, int& err) {
  const std::string& name = run.argv[0];
  if (name.find('/') != std::string::npos) return name;
  std::optional<std::string> search;
  if (run.environment) search = environment_value(*run.environment, "PATH");
  else search = process_env::get("PATH");
  const std::string path_list = search.value_or(kDefaultSearchPath);
  err = ENOENT;
  std::size_t begin = 0;
  while (begin <= path_list.size()) {
    std::size_t end = path_list.find(':', begin);
    if (end == std::string::npos) end = path_list.size();
    const std::string folder = path_list.substr(begin, end - begin);
    begin = end + 1;
    if (folder.empty()) continue;  // an empty entry would mean the working folder: never searched
    const std::string candidate = folder + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    err = EACCES;
  }
  return {};
}

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Keeps SIGPIPE from ending this process while it writes the child's standard input: the signal
// is blocked for the calling thread, and one raised by our own write is taken back afterwards.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t previous_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

bool child_has_ended(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT: the child stays a zombie, so its process id (and group id) cannot be reused
  // before the group has been signalled and the child is reaped at the very end.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

int poll_timeout(Clock::time_point now, std::optional<Clock::time_point> wake, bool capped) {
  long long ms = -1;
  if (wake) ms = std::max<long long>(0, std::chrono::ceil<milliseconds>(*wake - now).count());
  if (capped && (ms < 0 || ms > kExitPollStep.count())) ms = kExitPollStep.count();
  return static_cast<int>(std::min<long long>(ms, 60 * 60 * 1000));
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

ProgramResult run(const ProgramRun& run, OutputMode mode, const std::filesystem::path& output_file) {
  ProgramResult result;
  if (run.argv.empty() || run.argv[0].empty()) {
    result.start_error = "cannot start a program: the command is empty";
    return result;
  }
  const std::string& name = run.argv[0];
  auto fail_start = [&](int err) {
    result.start_error = "cannot start '" + name + "': " + error_text(err);
    if (!run.working_directory.empty() && err == ENOENT && name.find('/') != std::string::npos)
      result.start_error += " (working folder '" + run.working_directory + "')";
    return result;
  };

  int err = 0;
  const std::string program = find_program(run, err);
  if (program.empty()) return fail_start(err);

  UniquePipe input, output, errors;
  UniqueFd output_file_fd;
  if (!make_pipe(input, err)) return fail_start(err);
  if (mode == OutputMode::capture && !make_pipe(output, err)) return fail_start(err);
  const bool capture_errors = mode != OutputMode::attached && !run.standard_error_attached;
  if (capture_errors && !make_pipe(errors, err)) return fail_start(err);
  if (mode == OutputMode::file) {
    output_file_fd.reset(::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!output_file_fd || !move_above_standard_streams(output_file_fd)) {
      result.start_error = "cannot write '" + output_file.string() + "': " + error_text(errno);
      return result;
    }
  }

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, input.read_end.get(), STDIN_FILENO);
  if (mode == OutputMode::capture) posix_spawn_file_actions_adddup2(&setup.actions, output.write_end.get(), STDOUT_FILENO);
  if (mode == OutputMode::file) posix_spawn_file_actions_adddup2(&setup.actions, output_file_fd.get(), STDOUT_FILENO);
  if (capture_errors) posix_spawn_file_actions_adddup2(&setup.actions, errors.write_end.get(), STDERR_FILENO);
  if (!run.working_directory.empty())
    posix_spawn_file_actions_addchdir_np(&setup.actions, run.working_directory.c_str());
  // Descriptors opened elsewhere without O_CLOEXEC must not reach the program either.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (run.time_limit || run.cancel_fd >= 0) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setflags(&setup.attributes, flags);

  std::vector<char*> argv = c_strings(run.argv);
  // The inherited environment is copied under process_env's lock: handing `environ` itself to
  // the spawn would let a setenv in another thread move it while the child is being set up.
  const std::vector<std::string> inherited = run.environment ? std::vector<std::string>{} : process_env::entries();
  std::vector<char*> envp = c_strings(run.environment ? *run.environment : inherited);
  pid_t pid = -1;
  const int spawn_error =
      ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (spawn_error != 0) return fail_start(spawn_error);
  result.started = true;

  input.read_end.reset();
  output.write_end.reset();
  errors.write_end.reset();
  output_file_fd.reset();

  SigpipeGuard sigpipe_guard;
  const std::string& stdin_data = run.standard_input ? *run.standard_input : std::string();
  std::size_t stdin_written = 0;
  if (stdin_data.empty()) input.write_end.reset();  // the program reads end-of-file at once
  else set_nonblocking(input.write_end);
  if (output.read_end) set_nonblocking(output.read_end);
  if (errors.read_end) set_nonblocking(errors.read_end);

  UniqueFd process_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto started_at = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (run.time_limit) deadline = started_at + *run.time_limit;
  std::optional<Clock::time_point> kill_due, linger_until;
  bool ended = false, killed = false;
  char buffer[65536];

  for (;;) {
    if (!ended) ended = child_has_ended(pid);
    auto now = Clock::now();
    if (!ended && deadline && !result.timed_out && now >= *deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGTERM);
      kill_due = now + kGrace;
    }
    const bool ending = result.timed_out || result.cancelled;
    // After a timeout, whatever of the group outlives the grace, or the child, is killed.
    if (ending && !killed && (ended || now >= *kill_due)) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    const bool outputs_open = output.read_end || errors.read_end;
    if (ended && !outputs_open) break;
    if (ended && !linger_until) linger_until = now + kLinger;
    if (linger_until && now >= *linger_until) break;

    std::optional<Clock::time_point> wake = linger_until;
    if (!ended && deadline && !result.timed_out) wake = earliest(wake, deadline);
    if (ending && !killed) wake = earliest(wake, kill_due);

    pollfd fds[5];
    nfds_t count = 0;
    if (output.read_end) fds[count++] = {output.read_end.get(), POLLIN, 0};
    if (errors.read_end) fds[count++] = {errors.read_end.get(), POLLIN, 0};
    if (input.write_end) fds[count++] = {input.write_end.get(), POLLOUT, 0};
    if (!ended && process_fd) fds[count++] = {process_fd.get(), POLLIN, 0};
    const bool watch_cancel = !ended && !ending && run.cancel_fd >= 0;
    if (watch_cancel) fds[count++] = {run.cancel_fd, POLLIN, 0};
    const bool capped = !ended && !process_fd;
    if (::poll(fds, count, poll_timeout(now, wake, capped)) < 0 && errno != EINTR) break;

    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (watch_cancel && fds[i].fd == run.cancel_fd) {
        result.cancelled = true;
        ::kill(-pid, SIGTERM);
        kill_due = Clock::now() + kGrace;
        continue;
      }
      if (input.write_end && fds[i].fd == input.write_end.get()) {
        const ssize_t n = ::write(fds[i].fd, stdin_data.data() + stdin_written, stdin_data.size() - stdin_written);
        if (n > 0) stdin_written += static_cast<std::size_t>(n);
        if (n < 0 && errno == EPIPE) sigpipe_guard.raised();
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || stdin_written == stdin_data.size()) input.write_end.reset();
        continue;
      }
      UniqueFd* source = nullptr;
      std::string* sink = nullptr;
      if (output.read_end && fds[i].fd == output.read_end.get()) source = &output.read_end, sink = &result.standard_output;
      if (errors.read_end && fds[i].fd == errors.read_end.get()) source = &errors.read_end, sink = &result.standard_error;
      if (!source) continue;  // the process descriptor: looked at on the next round
      for (;;) {
        const ssize_t n = ::read(source->get(), buffer, sizeof buffer);
        if (n > 0) {
          sink->append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) source->reset();
        break;
      }
    }
  }
  input.write_end.reset();
  output.read_end.reset();
  errors.read_end.reset();

  int status = 0;
  pid_t reaped = -1;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped == pid) {
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

ProgramResult run_program(const ProgramRun& program) { return run(program, OutputMode::capture, {}); }

ProgramResult run_program_to_file(const ProgramRun& program, const std::filesystem::path& standard_output_file) {
  return run(program, OutputMode::file, standard_output_file);
}

ProgramResult run_program_attached(const ProgramRun& program) { return run(program, OutputMode::attached, {}); }

void replace_process_with(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::runtime_error("no program to run");
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Whatever this process has written stays before what the program writes.
  std::fflush(nullptr);
  ::execv(args[0], args.data());
  throw std::runtime_error("cannot start " + argv[0] + ": " + error_text(errno));
}

std::optional<std::filesystem::path> running_program() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return self;
}

std::filesystem::path program_beside_this_one(const std::string& name) {
  const auto self = running_program();
  if (!self) throw std::runtime_error("cannot find the running program: /proc/self/exe cannot be read");
  return self->parent_path() / name;
}

std::string command_line_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

namespace {

// The program this process handed over to, while it runs, for the signal handler.
std::atomic<pid_t> g_handed_over_child{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

extern "C" void pass_on_stop_signal(int signo, siginfo_t* info, void*) {
  // A signal typed at the terminal reaches the whole foreground group, the program
  // included; only one sent to this process alone is passed on, so the program gets it once.
  if (info != nullptr && info->si_code > 0) return;
  const pid_t child = g_handed_over_child.load();
  if (child > 0) ::kill(child, signo);
}

// Passes SIGTERM and SIGINT on to the program handed over to from construction to destruction; signals
// this process was told to ignore stay ignored (and so are ignored by the program too).
class StopSignalsPassedOn {
 public:
  StopSignalsPassedOn() {
    struct sigaction pass {};
    pass.sa_sigaction = pass_on_stop_signal;
    pass.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&pass.sa_mask);
    for (size_t i = 0; i < 2; ++i) {
      ::sigaction(kSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &pass, nullptr);
    }
  }
  ~StopSignalsPassedOn() {
    for (size_t i = 0; i < 2; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  StopSignalsPassedOn(const StopSignalsPassedOn&) = delete;
  StopSignalsPassedOn& operator=(const StopSignalsPassedOn&) = delete;

 private:
  static constexpr int kSignals[2] = {SIGTERM, SIGINT};
  struct sigaction previous_[2] {};
};

}  // namespace

int hand_over_to_program(const std::vector<std::string>& command, const std::vector<std::string>& environment) {
  if (command.empty()) throw std::runtime_error("Cannot run an empty command");
  std::fflush(stdout);
  std::fflush(stderr);
  // The stop signals are held back until the program's id is known, so none is lost between
  // the start and the hand-off; the program itself starts with the mask this thread had.
  sigset_t stop_signals, previous_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous_mask);
  StopSignalsPassedOn passed_on;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigmask(&attributes, &previous_mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  auto argv = c_strings(command);
  auto envp = c_strings(environment);
  pid_t pid = -1;
  // The path is used as given: no search along PATH for the native program.
  const int rc = ::posix_spawn(&pid, command[0].c_str(), nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (rc == 0) g_handed_over_child = pid;
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  if (rc != 0) throw std::runtime_error(fmt::format("Cannot start '{}': {}", command[0], std::strerror(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      g_handed_over_child = 0;
      throw std::runtime_error(fmt::format("Cannot wait for '{}': {}", command[0], std::strerror(errno)));
    }
  }
  g_handed_over_child = 0;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace vela::utils
