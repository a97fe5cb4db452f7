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

extern char** environ;

namespace testkit {
namespace {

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
  std::string program = argv[0];
  if (!opts.argv0.empty()) argv[0] = opts.argv0;
  std::vector<std::string> envs = build_env(opts);
  auto c_argv = c_array(argv);
  auto c_env = c_array(envs);
  std::string cwd = opts.cwd.string();

  int in_pipe[2], out_pipe[2], err_pipe[2], exec_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) ||
      pipe2(exec_pipe, O_CLOEXEC))
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int err = 0;
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) err = errno;
    if (!err && child_step && !child_step()) err = errno ? errno : EPERM;
    if (!err) {
      execve(program.c_str(), c_argv.data(), c_env.data());
      err = errno;
    }
    (void)!write(exec_pipe[1], &err, sizeof err);
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(exec_pipe[1]);

  int exec_err = 0;
  if (read(exec_pipe[0], &exec_err, sizeof exec_err) != sizeof exec_err) exec_err = 0;
  close(exec_pipe[0]);

  RunResult res;
  // Feed stdin and drain both outputs together so neither side blocks on a full pipe.
  size_t in_off = 0;
  int in_fd = in_pipe[1];
  if (opts.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  signal(SIGPIPE, SIG_IGN);
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  int fds_open = 2;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  while (fds_open > 0) {
    pollfd pfd[3];
    int n = 0;
    if (out_fd >= 0) pfd[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) pfd[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) pfd[n++] = {in_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    int rc = poll(pfd, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (rc < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      if (!pfd[i].revents) continue;
      int fd = pfd[i].fd;
      if (fd == in_fd) {
        ssize_t w = write(fd, opts.stdin_data.data() + in_off, opts.stdin_data.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        if (w < 0 || in_off >= opts.stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        (fd == out_fd ? res.out : res.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
        close(fd);
        if (fd == out_fd) out_fd = -1;
        else err_fd = -1;
        --fds_open;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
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

void write_file(const std::filesystem::path& p, const std::string& content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out << content;
}

}  // namespace testkit
