/*
 * Runs a loopback forward-protocol server for tests. The constructor binds a free port and starts
 * an acceptor thread, which starts one reader thread per connection. Each reader feeds bytes to a
 * msgpack unpacker and hands every complete object to decode, which stores a ReceivedEvent under
 * the shared mutex and wakes waiters. Tests read port(), send, then call wait_for, connections()
 * and error(). The destructor stops the acceptor before the readers.
 */
#pragma once
// A log forwarder for tests: accepts forward-protocol connections on 127.0.0.1 and decodes
// every [tag, time, record] message that arrives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

struct ReceivedEvent {
  std::string tag;
  bool event_time = false;  // EventTime extension rather than whole seconds
  long long seconds = 0;
  long long nanoseconds = 0;
  nlohmann::json record;
};

class ForwardReceiver {
 public:
  ForwardReceiver() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Value-initialised, so sin_port is zero and bind lets the kernel pick a free port, which
    // getsockname then reads back into port_.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, so port_ and the listening socket are ready before any connection is handled.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ForwardReceiver() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Shutting down the listening socket makes accept4 fail, which ends accept_loop. Joining it
    // first means no reader can be added afterwards.
    acceptor_.join();
    std::vector<std::thread> readers;
    {
      std::lock_guard lock(mutex_);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
      readers.swap(readers_);
    }
    // Readers are joined outside the lock because every read_loop takes mutex_ before it ends; the
    // shutdowns above make each blocked read return 0.
    for (auto& t : readers) t.join();
  }

  int port() const { return port_; }

  // Waits until `count` events arrived (a safety limit only guards against a hang).
  std::vector<ReceivedEvent> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= count; });
    // Returns a copy of all events so far, which holds fewer than count if the 60-second limit
    // passes first.
    return events_;
  }
  size_t connections() {
    std::lock_guard lock(mutex_);
    // Counts every accepted connection and is never lowered, unlike connections_, which lists only
    // the open ones.
    return connection_count_;
  }
  std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  // Converts recursively. Both float widths are read from via.f64, and any unlisted type, such as
  // binary or extension data, becomes a marker string.
  static nlohmann::json to_json(const msgpack::object& o) {
    switch (o.type) {
      case msgpack::type::NIL: return nullptr;
      case msgpack::type::BOOLEAN: return o.via.boolean;
      case msgpack::type::POSITIVE_INTEGER: return o.via.u64;
      case msgpack::type::NEGATIVE_INTEGER: return o.via.i64;
      case msgpack::type::FLOAT32:
      case msgpack::type::FLOAT64: return o.via.f64;
      case msgpack::type::STR: return std::string(o.via.str.ptr, o.via.str.size);
      case msgpack::type::ARRAY: {
        nlohmann::json a = nlohmann::json::array();
        for (uint32_t i = 0; i < o.via.array.size; ++i) a.push_back(to_json(o.via.array.ptr[i]));
        return a;
      }
      case msgpack::type::MAP: {
        nlohmann::json m = nlohmann::json::object();
        for (uint32_t i = 0; i < o.via.map.size; ++i)
          m[o.via.map.ptr[i].key.as<std::string>()] = to_json(o.via.map.ptr[i].val);
        return m;
      }
      default: return "<unexpected type>";
    }
  }

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      ++connection_count_;
      readers_.emplace_back([this, fd] { read_loop(fd); });
    }
  }

  void read_loop(int fd) {
    msgpack::unpacker unpacker;
    for (;;) {
      unpacker.reserve_buffer(65536);
      // Reserving 64 KiB first guarantees room. A message split across reads stays buffered in the
      // unpacker until next can complete it.
      ssize_t n = ::read(fd, unpacker.buffer(), unpacker.buffer_capacity());
      if (n <= 0) break;
      unpacker.buffer_consumed(static_cast<size_t>(n));
      msgpack::object_handle handle;
      while (unpacker.next(handle)) decode(handle.get());
    }
    std::lock_guard lock(mutex_);
    // The fd leaves connections_ under the lock before it is closed, so the destructor never shuts
    // down a descriptor number that may already be reused.
    std::erase(connections_, fd);
    ::close(fd);
  }

  void decode(const msgpack::object& o) {
    std::lock_guard lock(mutex_);
    if (o.type != msgpack::type::ARRAY || o.via.array.size != 3) {
      error_ = "message is not a three-element array";
      return;
    }
    ReceivedEvent e;
    const msgpack::object* items = o.via.array.ptr;
    e.tag = items[0].as<std::string>();
    if (items[1].type == msgpack::type::EXT && items[1].via.ext.type() == 0 && items[1].via.ext.size == 8) {
      const auto* p = reinterpret_cast<const unsigned char*>(items[1].via.ext.data());
      e.event_time = true;
      // EventTime holds two big-endian 32-bit values: bytes 0 to 3 are seconds and bytes 4 to 7
      // are nanoseconds. For example, bytes 0,0,1,0 give 256 seconds.
      e.seconds = (static_cast<long long>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
      e.nanoseconds = (static_cast<long long>(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
    } else if (items[1].type == msgpack::type::POSITIVE_INTEGER) {
      e.seconds = static_cast<long long>(items[1].via.u64);
    } else {
      error_ = "unexpected time type";
    }
    e.record = to_json(items[2]);
    events_.push_back(std::move(e));
    // Wakes wait_for, whose predicate re-checks the count under the same mutex.
    cv_.notify_all();
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> connections_;
  std::vector<std::thread> readers_;
  std::vector<ReceivedEvent> events_;
  size_t connection_count_ = 0;
  std::string error_;
};
