#pragma once
// A cpp-httplib server on 127.0.0.1 (a free port), serving on its own thread until destroyed.
// Header-only: include it only from tests compiled with cpp-httplib's pkg-config flags.
#include <httplib.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testkit {

class LoopbackHttpServer {
 public:
  // Idle keep-alive connections hold up stop() until they time out: keep that wait short.
  LoopbackHttpServer() { server_.set_keep_alive_timeout(1); }
  ~LoopbackHttpServer() { stop(); }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Register handlers on server() first, then start().
  httplib::Server& server() { return server_; }

  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }

  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Answers every GET with `status` and `body`, and records each request's path and Authorization
// header: what a client sent, and to whom, as the server received it.
class RecordingHttpServer {
 public:
  RecordingHttpServer(int status, std::string body) {
    server_.server().Get(".*", [this, status, body](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.path, req.get_header_value("Authorization")});
      res.status = status;
      res.set_content(body, "text/plain");
    });
    server_.start();
  }
  int port() const { return server_.port(); }
  // (path, Authorization header) of each request so far.
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> seen_;
  LoopbackHttpServer server_;  // last: stopped first, before what its handler touches
};

}  // namespace testkit
