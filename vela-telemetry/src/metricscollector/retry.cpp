/*
 * Runs func until one call returns without throwing. Between failures it waits on the stop signal,
 * so a stop before or during a wait ends with false.
 */
#include "metricscollector/retry.hpp"

#include <cmath>

#include <fmt/format.h>

#include "utils/stop_signal.hpp"

namespace vela::metricscollector {

std::string seconds_text(Seconds delay) {
  const double s = delay.count();
  // 30.0 gives "30" and 0.25 gives "0.25"; the 1e15 bound keeps the cast to long long in range.
  if (std::floor(s) == s && std::fabs(s) < 1e15) return fmt::format("{}", static_cast<long long>(s));
  return fmt::format("{}", s);
}

bool retry(const std::function<void()>& func, Seconds delay, const std::string& context,
           const utils::Logger* logger) {
  // A stop that is already requested returns false without calling func.
  while (!utils::stop_requested()) {
    try {
      func();
      return true;
    } catch (const std::exception& e) {
      if (logger) {
        logger->debug(fmt::format("Error occurred during {} operation: {}", context, e.what()));
        logger->debug(fmt::format("{}: waiting {} seconds before retyring again.", context, seconds_text(delay)));
      }
    }
    if (utils::wait_for_stop(std::chrono::duration_cast<std::chrono::milliseconds>(delay))) break;
  }
  return false;
}

}  // namespace vela::metricscollector
