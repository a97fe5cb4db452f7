#pragma once
// How often the monitor refreshes the Salt health report on request: at most once per
// `saltPingCacheEvictSeconds`. Times are whole seconds of a monotonic clock, so a wall clock
// stepped back never stalls the refreshes and one stepped forward never triggers a burst.
#include <cstdint>
#include <mutex>
#include <optional>

namespace vela::nodestatus {

class SaltPingCache {
 public:
  explicit SaltPingCache(std::int64_t evict_seconds) : evict_seconds_(evict_seconds) {}

  // Whether a refresh is due at `now`; a yes stores `now`. Asking and storing are one step under
  // the lock, so of several requests arriving together at most one is told to refresh.
  bool should_refresh(std::int64_t now);
  bool should_refresh_now() { return should_refresh(monotonic_seconds()); }

  static std::int64_t monotonic_seconds();

 private:
  std::mutex mutex_;
  std::int64_t evict_seconds_;
  std::optional<std::int64_t> last_refresh_;  // none before the first refresh: counts as time 0
};

}  // namespace vela::nodestatus
