/*
 * Serves HTTP/1.0 on the loopback interface, one connection at a time. server_start binds the
 * listener, then polls it together with the stop descriptor. For each client it calls serve and
 * then finish_connection before the next accept. serve reads one request through a Connection,
 * which buffers bytes under a single deadline and yields either a Request or a recorded Refusal.
 * Answers and refusals both go out through respond. UniqueFd closes the client descriptor once
 * finish_connection has drained it.
 */
#include "doctor/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/logging.hpp"
#include "utils/stop_signal.hpp"
#include "utils/unique_fd.hpp"

namespace vela::doctor {
namespace {

using Clock = std::chrono::steady_clock;

const utils::Logger logger("doctor.server");

constexpr std::string_view kGreeting = "Hello, world!";
constexpr std::string_view kPostPrefix = "This is POST request. Received: ";
constexpr std::string_view kServerName = "vela-doctor";

// method and target are raw text from the request line. body holds only the declared
// Content-Length bytes, and only for POST.
struct Request {
  std::string method;
  std::string target;
  std::string body;
};

// An answer that ends the exchange early, with the status line's code and reason.
struct Refusal {
  int status;
  const char* reason;
};

// gmtime_r fills the local tm, so the call does not share gmtime's static buffer. The format gives
// the fixed-width GMT form that the Date header uses.
std::string http_date() {
  char text[64];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// send may write only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client left: nothing more to tell it
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The status line and the default headers; no content type or length, the connection is closed
// after the body.
void respond(int fd, int status, std::string_view reason, std::string_view body) {
  std::string head = "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  head += "Server: " + std::string(kServerName) + "\r\n";
  head += "Date: " + http_date() + "\r\n\r\n";
  send_all(fd, head + std::string(body));
}

class Connection {
 public:
  // The deadline is set once here, so waiting for the header and waiting for the body share a
  // single request_time_limit.
  Connection(int fd, const ServerOptions& options)
      : fd_(fd), options_(options), deadline_(Clock::now() + options.request_time_limit) {}

  // The whole request, or the refusal to send; nullopt when the client went away or a stop came.
  std::optional<Request> read(std::optional<Refusal>& refusal) {
    std::size_t header_end;
    // The size check runs before each receive, so a client that never sends the blank line is cut
    // off once the buffer passes max_header_bytes.
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (buffer_.size() > options_.max_header_bytes) return refuse(refusal, {431, "Request Header Fields Too Large"});
      if (!receive(refusal)) return std::nullopt;
    }
    // The terminator can arrive in the same chunk as extra header bytes. With a 65536-byte limit,
    // a buffer of 60000 bytes can grow by a 16384-byte chunk to 76384 bytes, with the terminator
    // at 70000. That passes the loop but is refused here.
    if (header_end > options_.max_header_bytes) return refuse(refusal, {431, "Request Header Fields Too Large"});
    Request request;
    const std::string_view head = std::string_view(buffer_).substr(0, header_end);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // The request line needs two spaces, and the text after the second must begin with "HTTP/".
    // "GET / HTTP/1.1" gives method "GET" and target "/". "GET /a b HTTP/1.1" is refused.
    if (second == std::string_view::npos || line.substr(second + 1).substr(0, 5) != "HTTP/") {
      return refuse(refusal, {400, "Bad Request"});
    }
    request.method = std::string(line.substr(0, first));
    request.target = std::string(line.substr(first + 1, second - first - 1));

    std::optional<std::size_t> length;
    // When head holds no CRLF, it is only the request line and carries no header fields.
    std::string_view headers = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!headers.empty()) {
      const std::size_t end = headers.find("\r\n");
      const std::string_view field = headers.substr(0, end);
      headers = end == std::string_view::npos ? std::string_view{} : headers.substr(end + 2);
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos) return refuse(refusal, {400, "Bad Request"});
      // iequals lowers only its first argument, so the name it is compared with must be written in
      // lower case.
      if (!iequals(field.substr(0, colon), "content-length")) continue;
      std::string_view value = trim(field.substr(colon + 1));
      std::size_t parsed = 0;
      // from_chars reads unsigned decimal only. "+5" and "-1" fail, "5 5" stops before the end,
      // and an overflowing value sets ec, so all of them are refused.
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      // Digits only, and one value: two different lengths leave the body's end unknown.
      if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() || (length && *length != parsed)) {
        return refuse(refusal, {400, "Bad Request"});
      }
      length = parsed;
    }
    // Bodies are read only for POST. A body sent with any other method is ignored.
    if (request.method != "POST") return request;

    // A POST without Content-Length has an empty body. The 413 is decided from the declared length
    // before any body byte is read.
    const std::size_t wanted = length.value_or(0);
    if (wanted > options_.max_body_bytes) return refuse(refusal, {413, "Payload Too Large"});
    // Drops the header and its four-byte terminator, so the buffer now starts with whatever body
    // bytes came in with the header.
    buffer_.erase(0, header_end + 4);
    while (buffer_.size() < wanted) {
      if (!receive(refusal)) return std::nullopt;
    }
    // Bytes past the declared length are dropped.
    request.body = buffer_.substr(0, wanted);
    return request;
  }

 private:
  static std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  }
  static bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
  }
  // Returns nullopt_t so read() can return the call directly as an empty optional<Request>.
  static std::nullopt_t refuse(std::optional<Refusal>& refusal, Refusal r) {
    refusal = r;
    return std::nullopt;
  }

  // More bytes within the deadline; false (with a 408 refusal when the time ran out) otherwise.
  bool receive(std::optional<Refusal>& refusal) {
    // The remaining time is recomputed on every call, so a series of slow chunks cannot stretch
    // past the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) {
      refusal = Refusal{408, "Request Timeout"};
      return false;
    }
    // The second entry wakes poll when a stop is signalled. A negative stop_fd is left out by
    // passing a count of 1.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {utils::stop_fd(), POLLIN, 0}};
    const int ready = ::poll(fds, fds[1].fd < 0 ? 1 : 2, static_cast<int>(left));
    // A signal that interrupts poll is not an error. Reading goes on unless that signal asked for
    // a stop, in which case read() returns nullopt and nothing is sent.
    if (ready < 0 && errno == EINTR) return !utils::stop_requested();
    if (utils::stop_requested() || ready < 0) return false;
    if (ready == 0) {
      refusal = Refusal{408, "Request Timeout"};
      return false;
    }
    char chunk[16 * 1024];
    // recv returns 0 when the client has closed its side, which ends the read without a refusal.
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  const ServerOptions& options_;
  Clock::time_point deadline_;
  std::string buffer_;
};

// Closing a socket with unread bytes makes the kernel reset the connection, which can destroy the
// answer before the client reads it (a refused large body): end our side, then read and drop what
// the client still sends, for a short while.
void finish_connection(int fd) {
  ::shutdown(fd, SHUT_WR);
  // The drain ends at 500 ms, after 4 MiB (4u << 20) has been read, on the client's close, or on
  // any error, whichever comes first.
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  char sink[16 * 1024];
  for (std::size_t dropped = 0; dropped < (4u << 20);) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd pfd{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) return;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

// Only a Refusal produces an answer when no request is read. A client that left, or a stop, gets
// nothing. GET is greeted, POST is echoed after kPostPrefix, and any other method gets 501.
void serve(int fd, const ServerOptions& options) {
  Connection connection(fd, options);
  std::optional<Refusal> refusal;
  const std::optional<Request> request = connection.read(refusal);
  if (!request) {
    if (refusal) respond(fd, refusal->status, refusal->reason, "");
    return;
  }
  if (request->method == "GET") {
    respond(fd, 200, "OK", kGreeting);
  } else if (request->method == "POST") {
    respond(fd, 200, "OK", std::string(kPostPrefix) + request->body);
  } else {
    respond(fd, 501, "Not Implemented", "");
  }
}

utils::UniqueFd listen_on_loopback(int port) {
  // SOCK_CLOEXEC keeps the listener out of programs started by exec.
  utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error(std::string("Cannot open a socket: ") + std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    throw std::runtime_error("Cannot listen on localhost port " + std::to_string(port) + ": " + std::strerror(errno));
  }
  return fd;
}

// With port 0 the kernel chooses a port. getsockname reads it back so the log and on_listening see
// the real number.
int bound_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

}  // namespace

void server_start(const ServerOptions& options) {
  utils::install_stop_handlers();
  const utils::UniqueFd listener = listen_on_loopback(options.port);
  const int port = bound_port(listener.get());
  logger.info("Starting vela-doctor server on localhost:" + std::to_string(port));
  if (options.on_listening) options.on_listening(port);
  while (!utils::stop_requested()) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {utils::stop_fd(), POLLIN, 0}};
    // Without a stop descriptor, poll wakes every 200 ms to recheck stop_requested. With one, it
    // blocks until a client or a stop arrives. Timeouts and errors simply restart the loop.
    if (::poll(fds, fds[1].fd < 0 ? 1 : 2, fds[1].fd < 0 ? 200 : -1) <= 0) continue;
    if (!(fds[0].revents & POLLIN)) continue;
    const utils::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept is skipped and the loop waits for the next client.
    if (!client) continue;
    serve(client.get(), options);
    finish_connection(client.get());
  }
  logger.info("Stopping vela-doctor server");
}

}  // namespace vela::doctor
