/*
 * Finds free loopback ports and waits for servers on them. bind_loopback_any_port lets the kernel
 * pick a port on 127.0.0.1. ClosedPort keeps that socket bound but not listening, so connections
 * to its port are refused, while port_for_child closes it at once and hands the number to a child.
 * listens_on proves that a given process listens on a port by matching LISTEN socket inodes from
 * /proc/net/tcp and tcp6 against its open descriptors. wait_for_port only checks that some server
 * accepts connections.
 */
#include "testkit/net.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testkit {
namespace {

// A socket bound to 127.0.0.1 on a port the kernel picks; returns the descriptor and the port.
int bind_loopback_any_port(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Inodes of the sockets in LISTEN state on `port`, from /proc/net/tcp and /proc/net/tcp6.
std::set<unsigned long> listening_inodes(int port) {
  std::set<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      // Each table row holds the local address, state and, in the tenth field, the inode; a row
      // that does not parse is skipped.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
      // The port is the hex after the last colon, e.g. "0100007F:1F90" is port 8080.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

bool holds_any_socket(pid_t pid, const std::set<unsigned long>& inodes) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(fds)) {
    char target[64] = {};
    const std::string link = dir + "/" + entry->d_name;
    // A socket descriptor's link reads "socket:[<inode>]"; other links fail the sscanf and are
    // passed over.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

bool running(pid_t pid) {
  // A child that exited is a zombie until reaped: look at its state rather than kill(pid, 0).
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(stat, content)) return false;
  const auto close_paren = content.rfind(')');
  // The state letter sits two characters after the last ')', because the command name itself may
  // contain one. E.g. "42 (srv) Z ..." is a zombie and reads as not running; a missing /proc entry
  // does too.
  return close_paren != std::string::npos && close_paren + 2 < content.size() && content[close_paren + 2] != 'Z';
}

}  // namespace

ClosedPort::ClosedPort() { fd_ = bind_loopback_any_port(port_); }

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ClosedPort::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

// The port is free when returned but not held, so the child binds it later on its own.
int port_for_child() {
  int port = 0;
  ::close(bind_loopback_any_port(port));
  return port;
}

bool listens_on(pid_t pid, int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The inodes are read again on each pass, because the socket shows up in the tables only once
    // the server listens.
    if (holds_any_socket(pid, listening_inodes(port))) return true;
    // Gives up early once the process has exited or become a zombie.
    if (!running(pid) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Connects and closes at once every 20 ms until the deadline.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testkit
