#include "utils/stop_signal.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

namespace vela::utils {
namespace {

// Plain lock-free atomics: the signal handler may touch nothing else.
std::atomic<bool> g_requested{false};
std::atomic<int> g_signal{0};
std::atomic<int> g_fd{-1};
std::atomic<bool> g_installed{false};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// The wake-up descriptor: an eventfd whose counter is non-zero while a stop is requested. Made
// before any handler is installed, so the handler only ever reads a ready descriptor.
int wake_fd() noexcept {
  int fd = g_fd.load();
  if (fd >= 0) return fd;
  const int made = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (made < 0) return -1;
  int expected = -1;
  if (!g_fd.compare_exchange_strong(expected, made)) {
    ::close(made);
    return expected;
  }
  return made;
}

void wake(int fd) noexcept {
  if (fd < 0) return;
  const std::uint64_t one = 1;
  // A full counter still reads as readable: nothing to do when the write fails.
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

extern "C" void on_stop_signal(int signo) {
  const int saved_errno = errno;
  g_signal.store(signo);
  g_requested.store(true);
  wake(g_fd.load());
  errno = saved_errno;
}

}  // namespace

void install_stop_handlers() {
  wake_fd();
  if (g_installed.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls resume: waiting code learns of the stop through the descriptor.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() noexcept { return g_requested.load(); }

int stop_signal() noexcept { return g_requested.load() ? g_signal.load() : 0; }

void request_stop(int signo) noexcept {
  g_signal.store(signo);
  g_requested.store(true);
  wake(wake_fd());
}

void reset_stop() noexcept {
  g_requested.store(false);
  g_signal.store(0);
  if (const int fd = g_fd.load(); fd >= 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = ::read(fd, &count, sizeof count);
  }
}

bool wait_for_stop(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  const int fd = wake_fd();
  while (!stop_requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (fd < 0) {
      // No descriptor to sleep on: look again in short steps.
      ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 10) * 1000));
      continue;
    }
    pollfd watch{fd, POLLIN, 0};
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 1'000'000));
    if (::poll(&watch, 1, wait_ms) < 0 && errno != EINTR) break;
  }
  return stop_requested();
}

int stop_fd() noexcept { return wake_fd(); }

}  // namespace vela::utils
