#pragma once
// SIGINT and SIGTERM during a transfer: instead of dying with parts left on the service or
// half-written files on disk, the transfer notices, stops handing out work, cleans up and fails.
#include <csignal>

namespace vela::storage::s3 {

// While alive, SIGINT and SIGTERM only set a flag; the previous handlers come back afterwards.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The signal that arrived, 0 while none did.
  static int received();

 private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

}  // namespace vela::storage::s3
