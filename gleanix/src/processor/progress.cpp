/*
 * Start, FileDone, Stage and Finish act on one process-wide State and return at once unless
 * EnableProgress accepted a terminal descriptor. ProgressStart records the total and start time,
 * paints once and starts a painter thread that repaints every 250 ms. ProgressFinish clears the
 * running flag under the mutex, wakes and joins the painter, then paints the last line with a
 * newline. The file counters are atomics updated without the lock; only the stage text and the
 * running flag go through the mutex.
 */
#include "processor/progress.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace gleanix::processor {

namespace {

constexpr auto kRefresh = std::chrono::milliseconds(250);

struct State {
  int fd = -1;  // -1: disabled
  std::atomic<size_t> done{0};
  std::atomic<int64_t> bytes{0};
  size_t total = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::string stage;
  // Stops a second Start and tells the painter loop when to end; once the painter exists it is
  // written only under mu.
  bool running = false;
  std::chrono::steady_clock::time_point started;
  std::thread painter;
};

State& state() {
  static State s;
  return s;
}

void paint(State& s, bool final) {
  std::string stage;
  {
    std::lock_guard lock(s.mu);
    stage = s.stage;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started).count();
  // "\r" returns to the start of the line and "\x1b[K" erases what a longer previous line left to
  // the right.
  std::string line = "\r" + ProgressLine(s.done, s.total, s.bytes, seconds, stage) + "\x1b[K";
  if (final) line += "\n";
  [[maybe_unused]] ssize_t ignored = ::write(s.fd, line.data(), line.size());
}

}  // namespace

std::string ProgressLine(size_t done, size_t total, int64_t bytes, double seconds, const std::string& stage) {
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  // No elapsed time gives a rate of 0 instead of a division by zero; 10 MiB after 4 s gives 2.5
  // MiB/s.
  const double rate = seconds > 0 ? mib / seconds : 0.0;
  char text[160];
  std::snprintf(text, sizeof text, "%zu/%zu files, %.1f MiB, %.1f MiB/s", done, total, mib, rate);
  std::string line = text;
  if (!stage.empty()) line += ", " + stage;
  return line;
}

void EnableProgress(int fd) {
  // A non-terminal leaves fd at -1, so every later call stays a no-op.
  if (::isatty(fd)) state().fd = fd;
}

void ProgressStart(size_t totalFiles) {
  State& s = state();
  if (s.fd < 0 || s.running) return;
  s.total = totalFiles;
  s.started = std::chrono::steady_clock::now();
  s.running = true;
  paint(s, false);
  try {
    s.painter = std::thread([&s] {
      std::unique_lock lock(s.mu);
      while (s.running) {
        // The predicate makes wait_for return true once Finish has stopped the run, so the loop
        // ends without another paint; a timeout returns false and repaints.
        if (s.cv.wait_for(lock, kRefresh, [&] { return !s.running; })) break;
        // Released because paint takes mu itself to copy the stage.
        lock.unlock();
        paint(s, false);
        lock.lock();
      }
    });
  } catch (const std::system_error&) {
    // No thread: the line is painted at the start and the end only.
  }
}

void ProgressFileDone(int64_t bytes) {
  State& s = state();
  if (s.fd < 0) return;
  s.bytes += bytes;
  ++s.done;
}

void ProgressStage(const std::string& what) {
  State& s = state();
  if (s.fd < 0) return;
  std::lock_guard lock(s.mu);
  s.stage = what;
}

void ProgressFinish() {
  State& s = state();
  if (s.fd < 0 || !s.running) return;
  {
    std::lock_guard lock(s.mu);
    s.running = false;
    s.stage.clear();
  }
  s.cv.notify_all();
  if (s.painter.joinable()) s.painter.join();
  paint(s, true);
}

}  // namespace gleanix::processor
