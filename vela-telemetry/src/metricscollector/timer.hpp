#pragma once
// A repeating timer on its own named thread: waits `period`, runs the work, and again, until it
// is cancelled or a stop is requested (either ends the wait at once). With `run_at_once` the
// work runs first and the wait follows. Work already running finishes; cancel() waits for it.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "metricscollector/retry.hpp"

namespace vela::metricscollector {

class RepeatingTimer {
 public:
  RepeatingTimer(std::string thread_name, Seconds period, std::function<void()> work, bool run_at_once = false);
  ~RepeatingTimer() { cancel(); }
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  void start();
  void cancel();

 private:
  void loop();
  // True when the wait ended by cancel() or a stop request.
  bool wait_period();

  std::string thread_name_;
  Seconds period_;
  std::function<void()> work_;
  bool run_at_once_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  std::thread thread_;
};

}  // namespace vela::metricscollector
