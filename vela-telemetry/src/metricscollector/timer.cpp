/*
 * Runs the work on a named thread of its own. loop() runs the work once first when run_at_once is
 * set, then alternates wait_period() and the work until a wait ends by cancel() or a stop request.
 * The flag cancelled_ is guarded by mutex_, and wake_ cuts a wait short.
 */
#include "metricscollector/timer.hpp"

#include <chrono>

#include "utils/logging.hpp"
#include "utils/stop_signal.hpp"

namespace vela::metricscollector {

RepeatingTimer::RepeatingTimer(std::string thread_name, Seconds period, std::function<void()> work,
                               bool run_at_once)
    : thread_name_(std::move(thread_name)), period_(period), work_(std::move(work)), run_at_once_(run_at_once) {}

void RepeatingTimer::start() {
  // A start() while the thread is still joinable does nothing.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    utils::set_thread_name(thread_name_);
    loop();
  });
}

void RepeatingTimer::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  wake_.notify_all();
  // The join is skipped when the work cancels its own timer, since a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool RepeatingTimer::wait_period() {
  // The stop request has its own wake-up; look at it in short slices while waiting for cancel().
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(period_);
  std::unique_lock lock(mutex_);
  while (!cancelled_) {
    if (utils::stop_requested()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Sleeps at most 100 ms per pass, so a stop request is seen within that time even though
    // nothing notifies wake_ for it.
    wake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100)));
  }
  return true;
}

void RepeatingTimer::loop() {
  if (run_at_once_ && !utils::stop_requested()) work_();
  while (!wait_period()) work_();
}

}  // namespace vela::metricscollector
