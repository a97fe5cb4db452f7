#include "utils/timeout.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "utils/exit_request.hpp"
#include "utils/json_writer.hpp"
#include "utils/logging.hpp"
#include "utils/unique_fd.hpp"

namespace vela::utils {
namespace {

const Logger& log() {
  static const Logger logger("utils.timeout");
  return logger;
}

// 60 -> "60", 0.5 -> "0.5".
std::string seconds_text(double seconds) {
  if (std::floor(seconds) == seconds && std::fabs(seconds) < 1e15)
    return std::to_string(static_cast<long long>(seconds));
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(seconds);
}

// The child tells the parent through `answer_fd` that it has written its output completely; a
// child that dies first, or whose output could not be written, never does.
[[noreturn]] void run_child(const std::function<void()>& work, int answer_fd) {
  // The parent ends the child with SIGTERM at the limit: a stop handler inherited through fork
  // would only note the signal and leave the parent waiting for ever.
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  int code = 0;
  try {
    work();
  } catch (const ExitRequest& e) {
    code = e.code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    code = 1;
  } catch (...) {
    std::fprintf(stderr, "unexpected failure\n");
    code = 1;
  }
  const bool output_written = std::fflush(stdout) == 0 && !std::ferror(stdout);
  std::fflush(stderr);
  if (output_written) {
    const char done = 1;
    (void)!::write(answer_fd, &done, 1);
  }
  ::_exit(code);
}

// Waits for the child at most `seconds`; true when it has ended (and was reaped, its wait status
// in `status`).
bool wait_for_child(pid_t pid, double seconds, int& status) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(std::max(0.0, seconds)));
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) break;
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000 * 60 * 60)));
    } else {
      // Kernels without pidfd: look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 20)));
    }
  }
  return false;
}

}  // namespace

std::string timeout_message(double seconds, const std::optional<std::string>& context) {
  if (context) return "Timeout limit reached (" + seconds_text(seconds) + " sec) for " + *context + " ...";
  return "Timeout limit reached (" + seconds_text(seconds) + " sec) ...";
}

std::string timeout_json_line(const std::string& message) {
  nlohmann::ordered_json line;
  line["status"] = "NOK";
  line["error"] = "timeout";
  line["message"] = message;
  return dump_json(line, {.ensure_ascii = false});
}

namespace {

void log_start(const TimeoutOptions& options) {
  if (options.context)
    log().debug("Start " + *options.context + " with timeout decorator (" + seconds_text(options.timeout_seconds) +
                " sec)");
}

void log_timeout(const TimeoutOptions& options) {
  std::string message = timeout_message(options.timeout_seconds, options.context);
  if (options.format == "json") {
    log().debug(message);
    log().info(timeout_json_line(message));
  } else {
    log().error(message);
  }
}

std::string work_name(const TimeoutOptions& options) { return options.context ? *options.context : "The work"; }

}  // namespace

void timeout(const std::function<void()>& work, const TimeoutOptions& options) {
  log_start(options);
  UniqueFd answer_read, answer_write;
  {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("cannot start a child process: ") + std::strerror(errno));
    answer_read.reset(ends[0]);
    answer_write.reset(ends[1]);
  }
  // Nothing buffered may be written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("cannot start a child process: ") + std::strerror(errno));
  if (pid == 0) run_child(work, answer_write.get());
  answer_write.reset();

  int status = 0;
  if (wait_for_child(pid, options.timeout_seconds, status)) {
    char done = 0;
    ssize_t n = 0;
    while ((n = ::read(answer_read.get(), &done, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) {
      // The work failed (a configuration it could not read, an error it reported): its status is
      // the command's, so a caller never mistakes a failed check for one that only found problems.
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0) throw ExitRequest{WEXITSTATUS(status)};
      return;
    }
    if (WIFSIGNALED(status))
      throw std::runtime_error(work_name(options) + " ended without an answer: stopped by signal " +
                               std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")");
    throw std::runtime_error(work_name(options) + " ended without an answer: its output could not be written");
  }

  log_timeout(options);
  ::kill(pid, SIGTERM);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (options.exit_on_timeout) throw ExitRequest{options.exit_code_on_timeout};
}

bool timeout_in_thread(const std::function<void(std::stop_token)>& work, const TimeoutOptions& options) {
  log_start(options);
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      work(stop.get_token());
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(mutex);
    ended = true;
    ended_cv.notify_all();
  });
  bool in_time = false;
  {
    std::unique_lock lock(mutex);
    in_time = ended_cv.wait_for(lock, std::chrono::duration<double>(std::max(0.0, options.timeout_seconds)),
                                [&] { return ended; });
  }
  if (in_time) {
    worker.join();
    if (failure) std::rethrow_exception(failure);
    return true;
  }
  log_timeout(options);
  stop.request_stop();
  worker.join();
  if (options.exit_on_timeout) throw ExitRequest{options.exit_code_on_timeout};
  return false;
}

}  // namespace vela::utils
