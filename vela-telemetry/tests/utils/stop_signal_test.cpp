// The process-wide stop request: what a signal leaves behind, waking waiters at once, and
// cutting off a transfer that a stalled server would otherwise hold for ever.
#include "utils/stop_signal.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "testkit/loopback_http.hpp"
#include "utils/http_transport.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace http = vela::utils::http;

class StopSignal : public ::testing::Test {
 protected:
  void SetUp() override { vela::utils::reset_stop(); }
  void TearDown() override { vela::utils::reset_stop(); }
};

bool readable(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return ::poll(&watch, 1, 0) == 1 && (watch.revents & POLLIN);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Real signals, delivered to this process. Returns what went wrong, empty when all held.
std::string signal_round_trip() {
  vela::utils::install_stop_handlers();
  vela::utils::install_stop_handlers();  // a second call changes nothing
  for (int signal : {SIGTERM, SIGINT}) {
    const std::string name = signal == SIGTERM ? "SIGTERM: " : "SIGINT: ";
    if (vela::utils::stop_requested() || readable(vela::utils::stop_fd())) return name + "stop before the signal";
    if (::raise(signal) != 0) return name + "raise failed";  // the process lives on: the handler only records it
    if (!vela::utils::stop_requested()) return name + "not requested";
    if (vela::utils::stop_signal() != signal) return name + "wrong signal";
    if (!readable(vela::utils::stop_fd())) return name + "descriptor not readable";
    if (!vela::utils::wait_for_stop(0ms)) return name + "wait did not see it";
    vela::utils::reset_stop();
    if (vela::utils::stop_requested() || vela::utils::stop_signal() != 0) return name + "not reset";
    if (readable(vela::utils::stop_fd())) return name + "descriptor still readable after reset";
  }
  vela::utils::request_stop();
  if (!vela::utils::stop_requested()) return "request from code not seen";
  if (vela::utils::stop_signal() != 0) return "a request from code names a signal";
  return "";
}

TEST_F(StopSignal, ASignalIsRecordedAndCanBeReset) {
  // In a child process: the handlers stay for the rest of the process, and other tests here
  // send SIGTERM to forked children that must still die of it.
  EXPECT_EXIT(
      {
        const std::string failure = signal_round_trip();
        std::fprintf(stderr, "%s", failure.c_str());
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(StopSignal, AWaitEndsWhenItsTimeRunsOutOrAtOnceOnAStop) {
  auto start = Clock::now();
  EXPECT_FALSE(vela::utils::wait_for_stop(100ms));
  EXPECT_GE(seconds_since(start), 0.09);

  // A thread blocked in a long wait wakes as soon as another thread asks for a stop.
  auto waiter = std::async(std::launch::async, [] { return vela::utils::wait_for_stop(60s); });
  ASSERT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "returned without a stop";
  start = Clock::now();
  vela::utils::request_stop(SIGTERM);
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_LT(seconds_since(start), 0.5);
}

TEST_F(StopSignal, AStopAbortsATransferThatAStalledServerHolds) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int stalled = 0;
  testkit::LoopbackHttpServer server;
  // Headers and a few bytes, then silence until the test ends.
  server.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("0123456789", 10);
        return true;
      }
      std::unique_lock lock(mutex);
      ++stalled;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      return false;
    });
  });
  server.start();
  struct Release {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& released;
    ~Release() {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }
  } release{mutex, changed, released};

  http::Transport transport;
  struct Case {
    bool abort_on_stop;
    http::TransportError::Kind kind;
  };
  // A clean-up request is not cut off by the stop: only its own time limit ends it.
  for (const Case& c : {Case{true, http::TransportError::Kind::Stopped}, Case{false, http::TransportError::Kind::Timeout}}) {
    vela::utils::reset_stop();
    http::Request request;
    request.url = server.url() + "/stall";
    request.abort_on_stop = c.abort_on_stop;
    request.total_timeout = 4s;
    // Counted before the transfer starts: a fast server may stall before this thread looks.
    const int before = [&] {
      std::lock_guard lock(mutex);
      return stalled;
    }();
    auto transfer = std::async(std::launch::async, [&] {
      try {
        transport.perform(request);
      } catch (const http::TransportError& e) {
        return e.kind();
      }
      return http::TransportError::Kind::Other;
    });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return stalled > before; }));
    }
    const auto asked = Clock::now();
    vela::utils::request_stop(SIGTERM);
    ASSERT_EQ(transfer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(transfer.get(), c.kind) << c.abort_on_stop;
    if (c.abort_on_stop) {
      EXPECT_LT(seconds_since(asked), 1.5);
    }
  }
}

}  // namespace
