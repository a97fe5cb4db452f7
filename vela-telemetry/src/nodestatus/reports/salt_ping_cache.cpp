/*
 * Decides, under a mutex, whether an on-demand Salt ping refresh is due, logging the gap in
 * seconds either way, and reads the steady clock as whole seconds.
 */
#include "nodestatus/reports/salt_ping_cache.hpp"

#include <chrono>
#include <string>

#include "utils/logging.hpp"

namespace vela::nodestatus {
namespace {

const utils::Logger& log() {
  static const utils::Logger logger("nodestatus.server");
  return logger;
}

}  // namespace

bool SaltPingCache::should_refresh(std::int64_t now) {
  std::lock_guard lock(mutex_);
  // The first request always refreshes, however soon after the clock's origin it comes.
  const std::int64_t last = last_refresh_.value_or(0);
  // A `now` at or before the stored time is refused without a log line.
  if (last_refresh_ && now <= last) return false;
  const std::int64_t distance = now - last;
  // With evict 30 and a refresh stored at 100, now 130 gives distance 30 and no refresh, while 131
  // refreshes.
  if (last_refresh_ && distance <= evict_seconds_) {
    log().info("Time difference (seconds) between ping executions is: " + std::to_string(distance) +
               ", it needs to be larger than " + std::to_string(evict_seconds_) + " for a fresh response");
    return false;
  }
  log().info("Time difference (seconds) between ping execution is: " + std::to_string(distance) +
             ". Refreshing ping cache...");
  last_refresh_ = now;
  return true;
}

std::int64_t SaltPingCache::monotonic_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace vela::nodestatus
