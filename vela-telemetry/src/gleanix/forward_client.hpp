#pragma once
// Client of the forward protocol spoken by log forwarders: each record goes out in message
// mode as the MessagePack array [tag, time, record]. One client is shared by every thread of
// a run: records are buffered, sent in batches over one TCP connection, and the connection is
// re-established after a failure. When the forwarder stays away, the buffer is bounded and
// what does not fit is dropped and counted, so a collection never waits on it.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/unique_fd.hpp"

namespace vela::gleanix {

struct ForwardClientOptions {
  std::string host = "localhost";
  int port = 24224;
  size_t flush_bytes = 256 * 1024;              // send once this much is buffered
  size_t max_buffer_bytes = 16 * 1024 * 1024;   // drop beyond this while the forwarder is away
  std::chrono::milliseconds io_timeout{10000};  // connecting and sending
};

class ForwardClient {
 public:
  ForwardClient(std::string base_tag, ForwardClientOptions options = {});
  ~ForwardClient();
  ForwardClient(const ForwardClient&) = delete;
  ForwardClient& operator=(const ForwardClient&) = delete;

  // The record's tag is the base tag and `name` joined with a full stop (or `name` alone
  // without a base tag). `packed_record` is one MessagePack map. With `event_time` the
  // record carries that time with nanoseconds; otherwise the current whole second.
  void emit(std::string_view name, std::string_view packed_record,
            std::optional<std::chrono::system_clock::time_point> event_time = std::nullopt);

  // Sends what is buffered (one more connection attempt when needed) and closes the
  // connection. Records still undelivered are dropped and counted.
  void close();

  unsigned long long dropped() const;
  const std::string& endpoint() const { return endpoint_; }

 private:
  void send_buffered(bool final_attempt);
  bool connect_now();
  void disconnect();
  void drop_buffered();

  std::string base_tag_;
  ForwardClientOptions options_;
  std::string endpoint_;

  mutable std::mutex mutex_;
  utils::UniqueFd socket_;
  std::string buffer_;
  std::vector<size_t> record_sizes_;  // so a broken connection resends whole records only
  unsigned long long dropped_ = 0;
  std::chrono::steady_clock::time_point next_connect_{};
  std::chrono::milliseconds backoff_{0};
  bool outage_reported_ = false;
};

}  // namespace vela::gleanix
