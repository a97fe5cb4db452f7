#include "utils/timeout.hpp"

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
#include <cstring>
#include <stdexcept>
#include <thread>

#include "utils/exit_request.hpp"
#include "utils/logging.hpp"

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

std::string json_escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

[[noreturn]] void run_child(const std::function<void()>& work) {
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
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// Waits for the child at most `seconds`; true when it has ended (and was reaped).
bool wait_for_child(pid_t pid, double seconds) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(std::max(0.0, seconds)));
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) {
      if (pidfd >= 0) ::close(pidfd);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000 * 60 * 60)));
    } else {
      // Kernels without pidfd: look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 20)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return false;
}

}  // namespace

std::string timeout_message(double seconds, const std::optional<std::string>& context) {
  if (context) return "Timeout limit reached (" + seconds_text(seconds) + " sec) for " + *context + " ...";
  return "Timeout limit reached (" + seconds_text(seconds) + " sec) ...";
}

std::string timeout_json_line(const std::string& message) {
  return "{\"status\": \"NOK\", \"error\": \"timeout\", \"message\": \"" + json_escaped(message) + "\"}";
}

void timeout(const std::function<void()>& work, const TimeoutOptions& options) {
  if (options.context)
    log().debug("Start " + *options.context + " with timeout decorator (" + seconds_text(options.timeout_seconds) +
                " sec)");
  // Nothing buffered may be written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("cannot start a child process: ") + std::strerror(errno));
  if (pid == 0) run_child(work);

  if (wait_for_child(pid, options.timeout_seconds)) return;

  std::string message = timeout_message(options.timeout_seconds, options.context);
  if (options.format == "json") {
    log().debug(message);
    log().info(timeout_json_line(message));
  } else {
    log().error(message);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (options.exit_on_timeout) throw ExitRequest{options.exit_code_on_timeout};
}

}  // namespace vela::utils
