#pragma once
// A TCP relay on loopback that breaks connections the way a failing network does: a connection
// that has sent more than `cut_after` bytes towards the server since the server last answered
// is closed on both sides, mid-request. Small requests pass; large request bodies never arrive.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace s3fake {

class CuttingRelay {
 public:
  // max_cuts < 0: cut every time; otherwise only that many times, then pass everything.
  CuttingRelay(int upstream_port, std::uint64_t cut_after, int max_cuts = -1);
  ~CuttingRelay();
  CuttingRelay(const CuttingRelay&) = delete;
  CuttingRelay& operator=(const CuttingRelay&) = delete;

  int port() const { return port_; }
  int cuts() const { return cuts_.load(); }

 private:
  void accept_loop();
  void pump(int client);

  int upstream_port_;
  std::uint64_t cut_after_;
  int max_cuts_;
  int listener_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> cuts_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace s3fake
