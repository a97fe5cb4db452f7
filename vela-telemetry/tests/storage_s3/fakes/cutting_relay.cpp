/*
 * Relays loopback TCP connections to an upstream port and cuts those that push too many bytes
 * without hearing back. The constructor listens on a free loopback port and starts an accept
 * thread. Each accepted client gets its own pump thread, which connects upstream and copies bytes
 * both ways. A pipe shared by all threads is the stop signal: the destructor writes one byte,
 * which wakes every poll, then joins the acceptor before the pump threads it started.
 */
#include "cutting_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace s3fake {

CuttingRelay::CuttingRelay(int upstream_port, std::uint64_t cut_after, int max_cuts)
    : upstream_port_(upstream_port), cut_after_(cut_after), max_cuts_(max_cuts) {
  // The read end is never drained, so the single byte the destructor writes keeps it readable and
  // stops the acceptor and every pump alike.
  if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero in addr, so the kernel picks a free port; getsockname reads it back
  // for port().
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
    throw std::runtime_error("relay cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

CuttingRelay::~CuttingRelay() {
  const char byte = 1;
  (void)!::write(stop_pipe_[1], &byte, 1);
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listener_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void CuttingRelay::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) connections_.emplace_back([this, client] { pump(client); });
  }
}

void CuttingRelay::pump(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
  if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(server);
    ::close(client);
    return;
  }
  std::uint64_t unanswered = 0;  // bytes sent upstream since the server last spoke
  char buffer[65536];
  for (;;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents) break;
    if (fds[0].revents) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      unanswered += static_cast<std::uint64_t>(n);
      // Example: with cut_after 1000, a client sends 600 and then 600 bytes before any reply. The
      // count reaches 1200, so the second chunk is dropped, not forwarded. With max_cuts 2, no
      // connection is cut once two have been.
      if (unanswered > cut_after_ && (max_cuts_ < 0 || cuts_.load() < max_cuts_)) {
        ++cuts_;
        // Reset rather than close politely: the peer sees the connection break.
        linger hard{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        break;
      }
      if (::send(server, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    if (fds[1].revents) {
      const ssize_t n = ::read(server, buffer, sizeof buffer);
      if (n <= 0) break;
      // Any reply from upstream restarts the count, so a long exchange of small requests and
      // answers is never cut.
      unanswered = 0;
      if (::send(client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace s3fake
