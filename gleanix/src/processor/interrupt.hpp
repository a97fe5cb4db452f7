#pragma once
// What a run leaves half-done when SIGTERM or SIGINT ends it: its own workspace folders (which
// hold copies not yet redacted) and the hidden archive being written. Paths are registered while
// they exist; on the signal they are removed and the process ends by that same signal.
#include <string>

namespace gleanix::processor {

// Installs the SIGTERM and SIGINT handlers and the thread that cleans up after them. Call once at
// program start, before any worker starts; later calls do nothing.
void InstallInterruptCleanup();

// True once a stop signal arrived; long loops use it to stop starting new work.
bool StopRequested() noexcept;

// Registers `path` for removal (a folder with everything below it, or a file) should the run be
// stopped, until the guard goes out of scope.
class RemoveOnInterrupt {
 public:
  explicit RemoveOnInterrupt(std::string path);
  ~RemoveOnInterrupt();
  RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
  RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;

 private:
  std::string path_;
};

// Also removed on a stop signal, but only when empty: the "tmp" folder shared with other runs.
void RemoveWhenEmptyOnInterrupt(const std::string& folder);

}  // namespace gleanix::processor
