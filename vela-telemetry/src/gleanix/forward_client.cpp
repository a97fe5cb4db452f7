/*
 * Sends records to a log forwarder over TCP in batches. emit frames each record as [tag, time,
 * record] into one buffer under the mutex and notes its size; once flush_bytes are buffered,
 * send_buffered connects when needed, writes the batch and keeps only records not fully delivered,
 * waiting a growing time after each failed connect. close makes one last attempt regardless of
 * that wait, then drops and counts whatever remains.
 */
#include "gleanix/forward_client.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <msgpack.hpp>

#include "utils/logging.hpp"

namespace vela::gleanix {
namespace {

const utils::Logger kLog("gleanix.forward_client");

// The wait after failed connects goes 500, 1000, 2000 and so on to 16000 ms, then stays at 30000.
constexpr std::chrono::milliseconds kFirstBackoff{500};
constexpr std::chrono::milliseconds kMaxBackoff{30000};

// Lets the MessagePack packer append straight to a std::string.
struct StringSink {
  std::string& s;
  void write(const char* data, size_t n) { s.append(data, n); }
};

// Connecting nonblocking lets poll bound the wait by `timeout`; the socket then returns to
// blocking mode with a send timeout of the same length, e.g. 1500 ms becomes 1 s and 500000 µs.
utils::UniqueFd connect_with_timeout(const addrinfo* ai, std::chrono::milliseconds timeout) {
  utils::UniqueFd socket(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (!socket) return socket;
  const int fd = socket.get();
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    int err = 0;
    socklen_t len = sizeof err;
    // A writable socket only means the attempt ended; SO_ERROR tells whether it actually
    // connected.
    if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      rc = 0;
    } else {
      rc = -1;
    }
  }
  if (rc != 0) return {};
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return socket;
}

}  // namespace

ForwardClient::ForwardClient(std::string base_tag, ForwardClientOptions options)
    : base_tag_(std::move(base_tag)), options_(std::move(options)) {
  endpoint_ = fmt::format("{}:{}", options_.host, options_.port);
}

ForwardClient::~ForwardClient() { close(); }

void ForwardClient::emit(std::string_view name, std::string_view packed_record,
                         std::optional<std::chrono::system_clock::time_point> event_time) {
  // The tag is built before taking the lock: base "vela" and name "app.x" give "vela.app.x".
  std::string tag;
  if (base_tag_.empty()) {
    tag.assign(name);
  } else {
    tag.reserve(base_tag_.size() + 1 + name.size());
    tag.append(base_tag_).append(1, '.').append(name);
  }
  auto now = event_time.value_or(std::chrono::system_clock::now());
  auto since_epoch = now.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);

  // Sending happens under this lock, so other emitting threads wait while a batch goes out,
  // bounded by the I/O timeout.
  std::lock_guard lock(mutex_);
  size_t before = buffer_.size();
  StringSink sink{buffer_};
  msgpack::packer<StringSink> pk(sink);
  pk.pack_array(3);
  pk.pack_str(static_cast<uint32_t>(tag.size()));
  pk.pack_str_body(tag.data(), static_cast<uint32_t>(tag.size()));
  if (event_time) {
    // EventTime: extension type 0, big-endian seconds and nanoseconds.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
    uint32_t be_secs = htonl(static_cast<uint32_t>(secs.count()));
    uint32_t be_nanos = htonl(static_cast<uint32_t>(nanos));
    char body[8];
    std::memcpy(body, &be_secs, 4);
    std::memcpy(body + 4, &be_nanos, 4);
    pk.pack_ext(8, 0);
    pk.pack_ext_body(body, 8);
  } else {
    // Without an event time the time field is the current second as an integer.
    pk.pack_int64(static_cast<int64_t>(secs.count()));
  }
  buffer_.append(packed_record);
  // The size covers the whole framed entry, tag and time included, so trimming by these sizes
  // always cuts at an entry boundary.
  record_sizes_.push_back(buffer_.size() - before);
  if (buffer_.size() >= options_.flush_bytes) send_buffered(false);
}

// The final attempt ignores the reconnect wait; the destructor calls this again, which then finds
// nothing buffered and only closes the connection.
void ForwardClient::close() {
  std::lock_guard lock(mutex_);
  if (!buffer_.empty()) send_buffered(true);
  if (!buffer_.empty()) drop_buffered();
  disconnect();
}

unsigned long long ForwardClient::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

bool ForwardClient::connect_now() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(options_.port);
  // Each resolved address, IPv4 or IPv6, is tried in order until one connects.
  if (::getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return false;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    socket_ = connect_with_timeout(ai, options_.io_timeout);
    if (socket_) break;
  }
  ::freeaddrinfo(found);
  return static_cast<bool>(socket_);
}

void ForwardClient::disconnect() {
  socket_.reset();
}

void ForwardClient::drop_buffered() {
  // The warning is given once per outage, and a later successful connect re-arms it; the count
  // added is of records, not bytes.
  if (!outage_reported_) {
    kLog.warning(fmt::format("Log forwarder {} is not reachable, records are being dropped", endpoint_));
    outage_reported_ = true;
  }
  dropped_ += record_sizes_.size();
  buffer_.clear();
  record_sizes_.clear();
}

void ForwardClient::send_buffered(bool final_attempt) {
  // Two tries: a connection that broke since the last batch is re-made once at once.
  for (int attempt = 0; attempt < 2 && !buffer_.empty(); ++attempt) {
    if (!socket_) {
      auto now = std::chrono::steady_clock::now();
      // During the reconnect wait the batch stays buffered and is retried on a later emit.
      if (!final_attempt && now < next_connect_) break;
      if (!connect_now()) {
        backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
        next_connect_ = now + backoff_;
        break;
      }
      backoff_ = std::chrono::milliseconds(0);
      outage_reported_ = false;
    }
    size_t sent = 0;
    while (sent < buffer_.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a send timeout also
      // ends the loop with part of the buffer unsent.
      ssize_t n = ::send(socket_.get(), buffer_.data() + sent, buffer_.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (sent == buffer_.size()) {
      buffer_.clear();
      record_sizes_.clear();
      return;
    }
    // Keep the records the forwarder did not receive whole; the one cut short goes again.
    disconnect();
    // E.g. sizes 100, 200 and 150 with 250 bytes sent: the first record is removed and the other
    // two stay, the second resent in full on the next attempt.
    size_t whole = 0, count = 0;
    while (count < record_sizes_.size() && whole + record_sizes_[count] <= sent) whole += record_sizes_[count++];
    buffer_.erase(0, whole);
    record_sizes_.erase(record_sizes_.begin(), record_sizes_.begin() + static_cast<std::ptrdiff_t>(count));
  }
  // Above the limit the whole buffer is dropped, not just the excess.
  if (buffer_.size() > options_.max_buffer_bytes) drop_buffered();
}

}  // namespace vela::gleanix
