#include "processor/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace gleanix::processor {

namespace {

std::atomic<bool> stopRequested{false};
int wakeWrite = -1;  // the handler writes the signal number here

// Registered paths, counted: the same folder may be guarded twice (plan and archive job).
struct Registry {
  std::mutex mu;
  std::map<std::string, int> remove;
  std::set<std::string> removeWhenEmpty;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: the cleanup thread may use it up to _exit
  return *r;
}

extern "C" void onStopSignal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t ignored = ::write(wakeWrite, &byte, 1);
  errno = saved;
}

void cleanUpAndDie(int signo) {
  stopRequested = true;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    // Twice: a worker may have created a file below a folder between the walk and its removal.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [path, count] : r.remove) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    }
    for (const auto& folder : r.removeWhenEmpty) ::rmdir(folder.c_str());
  }
  // End the way the signal would have ended the process, so the parent sees it.
  ::signal(signo, SIG_DFL);
  ::raise(signo);
  ::_exit(128 + signo);
}

}  // namespace

void InstallInterruptCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;  // no cleanup possible: signals keep their default
    wakeWrite = fds[1];
    try {
      std::thread([readFd = fds[0]] {
        for (;;) {
          unsigned char signo = 0;
          const ssize_t n = ::read(readFd, &signo, 1);
          if (n == 1) cleanUpAndDie(signo);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
        }
      }).detach();  // lives as long as the process: it ends the process itself
    } catch (const std::system_error&) {
      return;
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
  });
}

bool StopRequested() noexcept { return stopRequested.load(); }

RemoveOnInterrupt::RemoveOnInterrupt(std::string path) : path_(std::move(path)) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  ++r.remove[path_];
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.remove.find(path_);
  if (it != r.remove.end() && --it->second == 0) r.remove.erase(it);
}

void RemoveWhenEmptyOnInterrupt(const std::string& folder) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.removeWhenEmpty.insert(folder);
}

}  // namespace gleanix::processor
