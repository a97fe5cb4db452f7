/*
 * Starts auxiliary programs with posix_spawn from an argument vector and wires their standard
 * streams through spawn file actions. run puts all three streams on pipes, drains output and error
 * together with poll and then waits; run_to_file sends output to a file and discards the rest;
 * run_inheriting_streams leaves the caller's streams in place. wait_status turns each wait result
 * into one exit number.
 */
#include "gleanix/external_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "utils/logging.hpp"

extern char** environ;

namespace vela::gleanix {
namespace {

const utils::Logger kLog("gleanix.external_command");

// Owns one descriptor and closes it on destruction, so each pipe end is closed once even when a
// throw leaves run early; copying is disabled to keep that single owner.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Spawn {
  posix_spawn_file_actions_t actions;
  Spawn() { posix_spawn_file_actions_init(&actions); }
  ~Spawn() { posix_spawn_file_actions_destroy(&actions); }
};

// The pointers point into `args` and stay valid only while it lives; the list ends with the null
// pointer that exec expects.
std::vector<char*> c_argv(const std::vector<std::string>& args) {
  std::vector<char*> v;
  for (const auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

// posix_spawnp searches PATH for a bare name and reports failure through its return value, not
// errno.
pid_t start(const std::vector<std::string>& argv, Spawn& spawn) {
  if (argv.empty() || argv[0].empty()) throw std::runtime_error("Cannot run an empty command");
  pid_t pid = -1;
  auto args = c_argv(argv);
  int rc = posix_spawnp(&pid, argv[0].c_str(), &spawn.actions, nullptr, args.data(), environ);
  if (rc != 0) throw std::runtime_error(fmt::format("Cannot start '{}': {}", argv[0], std::strerror(rc)));
  return pid;
}

// Retries when a signal interrupts the wait; any other wait failure reports 1. A program killed by
// signal 9 yields 137.
int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Close-on-exec keeps the pipe ends out of the child except for the copies dup2 places on
// descriptors 0 to 2, which do not carry the flag.
void pipe_cloexec(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(fmt::format("Cannot create a pipe: {}", std::strerror(errno)));
}

}  // namespace

std::string ExternalCommand::text() const {
  std::string s;
  for (const auto& a : command_) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

CommandResult ExternalCommand::run() const {
  kLog.debug(fmt::format("Running the following external command: {}", text()));
  int in[2], out[2], err[2];
  pipe_cloexec(in);
  Fd in_r(in[0]), in_w(in[1]);
  pipe_cloexec(out);
  Fd out_r(out[0]), out_w(out[1]);
  pipe_cloexec(err);
  Fd err_r(err[0]), err_w(err[1]);

  Spawn spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&spawn.actions, err_w.fd, 2);
  if (!cwd_.empty()) posix_spawn_file_actions_addchdir_np(&spawn.actions, cwd_.c_str());
  pid_t pid = start(command_, spawn);
  // The parent must drop its write ends, or the reads below never see end-of-file because the
  // parent itself still holds a writer.
  in_r.reset();
  in_w.reset();  // the program reads end-of-file at once
  out_w.reset();
  err_w.reset();

  CommandResult result;
  // Both pipes are read as data arrives; draining one stream to its end first could stall a child
  // blocked writing a full pipe on the other.
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error are read too, so read returns 0 and the stream is counted closed; a
      // negative fd is skipped here and ignored by poll.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Waiting only after both pipes close means all output has been collected.
  result.status = wait_status(pid);
  kLog.debug(fmt::format("return code: {}", result.status));
  kLog.debug(fmt::format("stdout: {}", result.out));
  kLog.debug(fmt::format("stderr: {}", result.err));
  return result;
}

int ExternalCommand::run_to_file(const std::filesystem::path& out_file) const {
  kLog.debug(fmt::format("Running the following external command: {}", text()));
  Fd out(::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.fd < 0) throw std::runtime_error(fmt::format("Cannot write '{}': {}", out_file.string(), std::strerror(errno)));
  Spawn spawn;
  // Standard input and error come from /dev/null, so the program cannot wait on input or fill a
  // pipe nobody reads.
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out.fd, 1);
  posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd_.empty()) posix_spawn_file_actions_addchdir_np(&spawn.actions, cwd_.c_str());
  pid_t pid = start(command_, spawn);
  // The parent's copy of the output file is closed once the child holds its own.
  out.reset();
  int status = wait_status(pid);
  kLog.debug(fmt::format("return code: {}", status));
  return status;
}

int run_inheriting_streams(const std::vector<std::string>& argv) {
  Spawn spawn;
  pid_t pid = -1;
  auto args = c_argv(argv);
  // The path is used as given: no search along PATH for the native program.
  int rc = posix_spawn(&pid, argv[0].c_str(), &spawn.actions, nullptr, args.data(), environ);
  if (rc != 0) throw std::runtime_error(fmt::format("Cannot start '{}': {}", argv[0], std::strerror(rc)));
  return wait_status(pid);
}

}  // namespace vela::gleanix
