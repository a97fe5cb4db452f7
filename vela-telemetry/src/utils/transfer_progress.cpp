/*
 * Shows one process-wide progress line through a single shared State that the free functions and
 * TransferProgress all read and write. The constructor fills State and starts a painter thread
 * that redraws the line every kRefresh until the destructor sets `stopping`. The destructor then
 * joins that thread, draws the final state with a line end and clears `shown`. Bytes from the
 * transport are added only while `shown` is set, so a transfer without a line counts nothing.
 */
#include "utils/transfer_progress.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace vela::utils {

namespace {

// Four redraws a second.
constexpr auto kRefresh = std::chrono::milliseconds(250);

// The counters are atomics because the painter thread reads them without the mutex; `mu` and `cv`
// guard only `stopping`.
struct State {
  std::atomic<bool> disabled{false};
  std::atomic<bool> shown{false};
  std::atomic<std::size_t> done{0};
  std::atomic<std::uint64_t> bytes{0};
  std::size_t total = 0;
  int fd = 2;
  std::chrono::steady_clock::time_point started;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::thread painter;
};

State& state() {
  static State s;
  return s;
}

// "\r" goes back to the start of the line and "\x1b[K" erases what a longer earlier text left
// behind; a failed write is ignored.
void paint(State& s, bool final) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started).count();
  std::string line = "\r" + transfer_progress_line(s.done, s.total, s.bytes, seconds) + "\x1b[K";
  if (final) line += "\n";
  [[maybe_unused]] ssize_t ignored = ::write(s.fd, line.data(), line.size());
}

}  // namespace

// Example: done 3, total 10, bytes 5242880, seconds 2 gives "3/10 files, 5.0 MiB, 2.5 MiB/s". At
// zero seconds the rate is 0 rather than a division by zero.
std::string transfer_progress_line(std::size_t done, std::size_t total, std::uint64_t bytes, double seconds) {
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  const double rate = seconds > 0 ? mib / seconds : 0.0;
  char text[128];
  std::snprintf(text, sizeof text, "%zu/%zu files, %.1f MiB, %.1f MiB/s", done, total, mib, rate);
  return text;
}

void disable_transfer_progress() { state().disabled = true; }

bool transfer_progress_shown() { return state().shown.load(std::memory_order_relaxed); }

void count_transferred_bytes(std::uint64_t bytes) {
  State& s = state();
  if (s.shown.load(std::memory_order_relaxed)) s.bytes.fetch_add(bytes, std::memory_order_relaxed);
}

TransferProgress::TransferProgress(std::size_t total_files, int fd) {
  State& s = state();
  // A second object while one is shown returns here with `shown_` still false, so its file_done
  // and destructor do nothing.
  if (s.disabled || std::getenv(kNoProgressVariable) || !::isatty(fd) || s.shown) return;
  s.total = total_files;
  s.fd = fd;
  s.done = 0;
  s.bytes = 0;
  s.started = std::chrono::steady_clock::now();
  s.stopping = false;
  s.shown = true;
  shown_ = true;
  paint(s, false);
  try {
    s.painter = std::thread([&s] {
      std::unique_lock lock(s.mu);
      // wait_for returns false after each kRefresh without a stop, which triggers a redraw; the
      // lock is released while drawing so the destructor can set `stopping` without waiting on the
      // write.
      while (!s.cv.wait_for(lock, kRefresh, [&] { return s.stopping; })) {
        lock.unlock();
        paint(s, false);
        lock.lock();
      }
    });
  } catch (const std::system_error&) {
    // No thread: the line shows its first and last state only.
  }
}

TransferProgress::~TransferProgress() {
  if (!shown_) return;
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
  }
  s.cv.notify_all();
  if (s.painter.joinable()) s.painter.join();
  paint(s, true);
  // Cleared last, after the final draw, so a later TransferProgress can show a line again.
  s.shown = false;
}

void TransferProgress::file_done() {
  if (shown_) ++state().done;
}

}  // namespace vela::utils
