/*
 * Runs a program to completion with given arguments, environment, working directory and stdin, and
 * captures its stdout, stderr and exit status; small file and path helpers sit alongside.
 * run_with_child_step forks with four pipes: three carry the standard streams, and one,
 * close-on-exec, carries the errno of a failed chdir, child step or execve. The parent then feeds
 * stdin and drains both outputs in one poll loop. It stops when both output pipes close or the
 * timeout kills the child's process group, and then reaps the child.
 */
#include "testkit/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process_internal.hpp"
#include "utils/unique_fd.hpp"

extern char** environ;

namespace testkit {
namespace {

using vela::utils::UniqueFd;
using vela::utils::UniquePipe;

// Inherited variables, unless clear_env is set; then each opts.env entry overrides a name or, with
// nullopt, removes it.
std::vector<std::string> build_env(const RunOptions& opts) {
  std::map<std::string, std::string> env;
  if (!opts.clear_env) {
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : opts.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into v's strings and end with a null; v must stay alive and unchanged while
// they are used.
std::vector<char*> c_array(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

namespace detail {

RunResult run_with_child_step(const std::vector<std::string>& argv_in, const RunOptions& opts,
                              const std::function<bool()>& child_step) {
  if (argv_in.empty()) throw std::invalid_argument("run: empty argument vector");
  std::vector<std::string> argv = argv_in;
  // execve always gets the program as given, with no PATH search; argv0, when set, changes only
  // what the program sees as argv[0].
  std::string program = argv[0];
  if (!opts.argv0.empty()) argv[0] = opts.argv0;
  std::vector<std::string> envs = build_env(opts);
  auto c_argv = c_array(argv);
  auto c_env = c_array(envs);
  std::string cwd = opts.cwd.string();

  int in_pipe[2], out_pipe[2], err_pipe[2], exec_pipe[2];
  auto open_pipe = [](int ends[2], UniquePipe& pipe) {
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    pipe.read_end.reset(ends[0]);
    pipe.write_end.reset(ends[1]);
  };
  UniquePipe in, out, err, exec_status;
  open_pipe(in_pipe, in);
  open_pipe(out_pipe, out);
  open_pipe(err_pipe, err);
  open_pipe(exec_pipe, exec_status);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Its own process group lets a timeout kill the child and its descendants together with
    // kill(-pid).
    setpgid(0, 0);
    // dup2 copies do not carry O_CLOEXEC, so descriptors 0 to 2 survive the exec while the
    // original pipe ends close.
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int child_err = 0;
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) child_err = errno;
    // A failing step that leaves errno at 0 is still reported, as EPERM.
    if (!child_err && child_step && !child_step()) child_err = errno ? errno : EPERM;
    if (!child_err) {
      execve(program.c_str(), c_argv.data(), c_env.data());
      child_err = errno;
    }
    (void)!write(exec_pipe[1], &child_err, sizeof child_err);
    _exit(127);
  }
  // The parent closes the ends it does not use; if it kept the write ends open, its reads of
  // stdout and stderr would never reach end-of-file.
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();
  exec_status.write_end.reset();

  int exec_err = 0;
  // Blocks until the exec succeeds, which closes the pipe so read returns 0, or until the child
  // writes its errno; anything short of a full int counts as no error.
  if (read(exec_status.read_end.get(), &exec_err, sizeof exec_err) != sizeof exec_err) exec_err = 0;
  exec_status.read_end.reset();

  RunResult res;
  // Feed stdin and drain both outputs together so neither side blocks on a full pipe.
  size_t in_off = 0;
  UniqueFd& in_fd = in.write_end;
  // With no stdin data the pipe closes at once, so the child reads end-of-file. Otherwise writes
  // are non-blocking, so a full pipe cannot stall the loop.
  if (opts.stdin_data.empty()) {
    in_fd.reset();
  } else {
    fcntl(in_fd.get(), F_SETFL, O_NONBLOCK);
  }
  // Ignored process-wide, so writing to a child that closed its stdin fails with EPIPE, which ends
  // feeding, instead of killing this process.
  signal(SIGPIPE, SIG_IGN);
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  UniqueFd& out_fd = out.read_end;
  UniqueFd& err_fd = err.read_end;
  while (out_fd || err_fd) {
    pollfd pfd[3];
    nfds_t n = 0;
    if (out_fd) pfd[n++] = {out_fd.get(), POLLIN, 0};
    if (err_fd) pfd[n++] = {err_fd.get(), POLLIN, 0};
    if (in_fd) pfd[n++] = {in_fd.get(), POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On timeout both the group and the pid are killed and draining stops; the waitpid below still
    // reaps the child.
    if (left.count() <= 0) {
      res.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    // Waits at most one second per pass, so the deadline is checked again regularly.
    int rc = poll(pfd, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (rc < 0 && errno == EINTR) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (!pfd[i].revents) continue;
      int fd = pfd[i].fd;
      if (in_fd && fd == in_fd.get()) {
        ssize_t w = write(fd, opts.stdin_data.data() + in_off, opts.stdin_data.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        // Stops feeding on a write error or once all data is written; closing the pipe gives the
        // child end-of-file.
        if (w < 0 || in_off >= opts.stdin_data.size()) in_fd.reset();
        continue;
      }
      // A ready descriptor that is neither stdin nor stdout is stderr.
      UniqueFd& source = (out_fd && fd == out_fd.get()) ? out_fd : err_fd;
      char buf[65536];
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        (&source == &out_fd ? res.out : res.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
        source.reset();
      }
    }
  }
  in_fd.reset();
  out_fd.reset();
  err_fd.reset();

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  // A start failure shows up as exit code 127 plus this line appended to the captured stderr.
  if (exec_err) {
    res.err += std::string("testkit: cannot start ") + program + ": " + std::strerror(exec_err) + "\n";
  }
  return res;
}

}  // namespace detail

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
  return detail::run_with_child_step(argv, opts, nullptr);
}

std::filesystem::path bin(const std::string& name) { return std::filesystem::path(TESTKIT_BIN_DIR) / name; }

std::filesystem::path source(const std::string& relative) {
  return std::filesystem::path(TESTKIT_SOURCE_DIR) / relative;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(text);
  while (std::getline(in, cur)) out.push_back(cur);
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent folders and replaces any existing content.
void write_file(const std::filesystem::path& p, const std::string& content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out << content;
}

}  // namespace testkit
