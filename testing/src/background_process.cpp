/*
 * Starts a program in the background with stdin from /dev/null and stdout and stderr sent to files
 * under streams_. It can optionally give the program its own UTS namespace with a new hostname,
 * and its own mount namespace with tmpfs and bind mounts. The constructor prepares argv, the
 * environment and the mount lists before forking. The child reports any setup or exec failure as
 * an errno over a close-on-exec pipe, so the constructor throws instead of handing back a process
 * that never started. running() reaps the child without blocking and caches its status and
 * captured output in result_; signal(), wait() and wait_for_file() all rely on it.
 */
#include "testkit/background_process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "testkit/net.hpp"

extern char** environ;

namespace testkit {
namespace {

// Creates the missing folders of `path` (and the file itself when `file`), inside a tmpfs of
// the plan; only plain system calls, as it runs between fork and exec.
void make_mount_point(const std::string& path, bool file) {
  std::string partial;
  // Stops at each '/' after the first character and at the end, so "/a/b/c" handles "/a", then
  // "/a/b", then "/a/b/c"; mkdir errors are ignored, so folders that already exist are left as
  // they are.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    partial.assign(path, 0, pos);
    // Only the last component can become a file, and only when a file is bound there; O_CREAT
    // leaves it empty.
    if (pos == path.size() && file) {
      int fd = open(partial.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    } else {
      mkdir(partial.c_str(), 0755);
    }
  }
}

}  // namespace

// Probes once per process, in a throwaway child, whether unshare(CLONE_NEWUTS) succeeds; the
// function-local static caches the answer so later calls do not fork.
bool uts_namespaces_available() {
  static const bool available = [] {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) _exit(unshare(CLONE_NEWUTS) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return available;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv_in, const BackgroundOptions& options) {
  if (argv_in.empty()) throw std::invalid_argument("no program");
  // Everything the child needs is prepared before the fork.
  std::vector<std::string> argv = argv_in;
  // These pointers point into argv's strings, so argv must stay alive and unresized until the
  // exec.
  std::vector<char*> c_argv;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);

  // Built before the fork because the child may only make plain system calls. The map keeps names
  // sorted and unique; entries in options.run.env override inherited ones, and a nullopt value
  // removes the name.
  std::map<std::string, std::string> env_map;
  if (!options.run.clear_env)
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos) env_map[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  for (const auto& [k, v] : options.run.env) {
    if (v) env_map[k] = *v;
    else env_map.erase(k);
  }
  std::vector<std::string> env;
  for (const auto& [k, v] : env_map) env.push_back(k + "=" + v);
  std::vector<char*> c_env;
  for (auto& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);

  const std::string out_path = (streams_ / "stdout").string();
  const std::string err_path = (streams_ / "stderr").string();
  const std::string cwd = options.run.cwd.string();
  const std::string hostname = options.hostname.value_or("");
  // Any hostname, even an empty one, asks for a new UTS namespace.
  const bool new_uts = options.hostname.has_value();
  const bool new_mounts = options.mounts.has_value();
  std::vector<std::string> tmpfs;
  std::vector<std::pair<std::string, std::string>> binds;
  std::vector<bool> bind_is_file;
  std::string tmpfs_options;
  if (new_mounts) {
    for (const auto& t : options.mounts->tmpfs) tmpfs.push_back(t.string());
    for (const auto& [src, dst] : options.mounts->binds) {
      binds.emplace_back(src.string(), dst.string());
      // Decided before the fork: a source that is not a directory gets an empty file as its mount
      // point, and a directory source gets a folder.
      bind_is_file.push_back(!std::filesystem::is_directory(src));
    }
    tmpfs_options = options.mounts->tmpfs_options;
  }
  int exec_pipe[2];
  // O_CLOEXEC closes the child's write end on a successful exec, so the parent's read then returns
  // 0; a failed start leaves it open for the errno.
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    close(exec_pipe[0]);
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    int failure = 0;
    auto fail_if = [&](bool bad) {
      // Keeps only the first failure; EPERM is used when errno is 0, so a failure is never sent as
      // 0.
      if (bad && failure == 0) failure = errno ? errno : EPERM;
    };
    if (new_uts) {
      fail_if(unshare(CLONE_NEWUTS) != 0);
      if (!failure) fail_if(sethostname(hostname.c_str(), hostname.size()) != 0);
    }
    if (!failure && new_mounts) {
      fail_if(unshare(CLONE_NEWNS) != 0);
      // Makes every mount under / private, so the tmpfs and bind mounts made next do not propagate
      // out of the new namespace.
      if (!failure) fail_if(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0);
      for (const auto& t : tmpfs) {
        if (failure) break;
        mkdir(t.c_str(), 0755);
        fail_if(mount("tmpfs", t.c_str(), "tmpfs", 0, tmpfs_options.c_str()) != 0);
      }
      for (std::size_t i = 0; i < binds.size() && !failure; ++i) {
        struct stat st;
        // A missing mount point is created first, with a helper that makes only plain system
        // calls.
        if (stat(binds[i].second.c_str(), &st) != 0) make_mount_point(binds[i].second, bind_is_file[i]);
        fail_if(mount(binds[i].first.c_str(), binds[i].second.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0);
      }
    }
    if (!failure && !cwd.empty()) fail_if(chdir(cwd.c_str()) != 0);
    if (!failure) {
      // A name containing '/' is executed as a path; otherwise execvpe searches PATH for it.
      if (argv[0].find('/') != std::string::npos) execve(argv[0].c_str(), c_argv.data(), c_env.data());
      else execvpe(argv[0].c_str(), c_argv.data(), c_env.data());
      failure = errno;
    }
    (void)!write(exec_pipe[1], &failure, sizeof failure);
    // Reached only after a setup or exec failure, which the parent has already been told about
    // through the pipe.
    _exit(127);
  }
  close(exec_pipe[1]);
  int failure = 0;
  ssize_t n;
  // Retries on EINTR. A full int means the child sent an errno, while 0 bytes means the exec
  // succeeded and closed the pipe.
  do n = read(exec_pipe[0], &failure, sizeof failure);
  while (n < 0 && errno == EINTR);
  close(exec_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    // Reaps the failed child and clears pid_, so the destructor neither kills nor waits for it.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv_in[0] + ": " + std::strerror(failure));
  }
}

// Acts only while no end has been recorded in result_: the child is killed by pid and then reaped.
BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !result_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// waitpid with WNOHANG returns 0 while the child runs. Otherwise the status is decoded and both
// stream files are read once, and result_ makes every later call return false at once.
bool BackgroundProcess::running() {
  if (result_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  RunResult result;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = read_file(streams_ / "stdout");
  result.err = read_file(streams_ / "stderr");
  result_ = result;
  return false;
}

// Polls every 20 ms until the file exists and, when content_ok is given, its content passes that
// check; returns false early once the process has ended.
bool BackgroundProcess::wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                                      const std::function<bool(const std::string&)>& content_ok) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && (!content_ok || content_ok(read_file(path)))) return true;
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Only checks that something accepts connections on the loopback port, not that this process is
// the one listening.
bool BackgroundProcess::wait_for_port(int port, std::chrono::milliseconds timeout) {
  return testkit::wait_for_port(port, timeout);
}

void BackgroundProcess::signal(int signo) {
  if (running()) kill(pid_, signo);
}

// Polls every 10 ms. At the deadline the child gets SIGKILL and is polled until reaped, so result_
// exists before timed_out is set on it.
RunResult BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      running();
      while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      result_->timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return *result_;
}

}  // namespace testkit
