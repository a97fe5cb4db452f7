// The diagnostics server: in-process on a free loopback port, spoken to with raw sockets.
#include "doctor/server.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "utils/stop_signal.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs server_start on its own thread for the length of one test, on port 0, and blocks until the
// server reports the port it got.
class RunningServer {
 public:
  explicit RunningServer(vela::doctor::ServerOptions options) {
    // The stop flag is global. Clearing it first keeps a stop left by an earlier test from ending
    // this server at once, and the destructor clears it again after the join.
    vela::utils::reset_stop();
    std::promise<int> listening;
    auto port = listening.get_future();
    options.port = 0;
    // The promise carries the chosen port from the server thread back to the constructor's
    // port.get().
    options.on_listening = [&listening](int p) { listening.set_value(p); };
    thread_ = std::thread([options, this] {
      try {
        vela::doctor::server_start(options);
      } catch (...) {
        failed_ = true;
      }
    });
    port_ = port.get();
  }
  ~RunningServer() {
    // request_stop is what lets server_start return, so that join can finish.
    vela::utils::request_stop();
    thread_.join();
    vela::utils::reset_stop();
  }
  int port() const { return port_; }

 private:
  std::thread thread_;
  int port_ = 0;
  bool failed_ = false;
};

// A failed connect is recorded as a test failure rather than thrown; the descriptor is returned
// either way.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

void send_text(int fd, const std::string& data) {
  // MSG_NOSIGNAL makes a send to a peer that already closed fail with an error instead of raising
  // SIGPIPE, which would end the test process.
  EXPECT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Everything up to the server's close (bounded, so a server that never closes fails the test).
std::string read_to_close(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  // Waits in 100 ms polls so the deadline is checked even when nothing arrives. recv returning 0
  // means the server closed; an error ends the read too.
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ADD_FAILURE() << "the server did not close the connection";
  return out;
}

std::string exchange(int port, const std::string& request) {
  const int fd = connect_to(port);
  send_text(fd, request);
  std::string answer = read_to_close(fd);
  ::close(fd);
  return answer;
}

// Returns everything after the first blank line, or an empty string when the answer has none.
std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST(DiagnosticsServer, AnswersEachRequestAndCloses) {
  // The 1000-byte body cap is what puts the 1000-byte and 1001-byte cases on either side of the
  // limit.
  RunningServer server({.max_body_bytes = 1000});
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  };
  // Eight bytes with a null and a CRLFCRLF inside. body_of splits at the header end, which comes
  // first, so the inner sequence stays in the body.
  const std::string binary("a\0b\r\n\r\nc", 8);
  // Every answer says HTTP/1.0 whatever the request said. GET on any path returns the greeting;
  // POST echoes exactly Content-Length bytes, matching the header name without regard to case and
  // trimming blanks around the value. A length that is not a plain non-negative number that fits,
  // or that is given twice or empty, gives 400, and error answers carry no body.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 200 OK", "Hello, world!"},
      {"GET /any/path?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "Hello, world!"},
      {"POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.0 200 OK", "This is POST request. Received: abc"},
      {"POST /x HTTP/1.1\r\ncontent-length:  8 \r\n\r\n" + binary, "HTTP/1.0 200 OK",
       "This is POST request. Received: " + binary},
      // Bytes beyond the stated length are not part of the body.
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcdef", "HTTP/1.0 200 OK", "This is POST request. Received: ab"},
      {"POST / HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK", "This is POST request. Received: "},
      {"POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'z'), "HTTP/1.0 200 OK",
       "This is POST request. Received: " + std::string(1000, 'z')},
      {"POST / HTTP/1.1\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'z'), "HTTP/1.0 413 Payload Too Large", ""},
      {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
      {"POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc", "HTTP/1.0 400 Bad Request", ""},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.0 400 Bad Request", ""},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
      {"hello\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
      {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
      {"DELETE / HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented", ""},
      {"GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'h') + "\r\n\r\n", "HTTP/1.0 431 Request Header Fields Too Large",
       ""},
  };
  for (const auto& c : cases) {
    const std::string answer = exchange(server.port(), c.request);
    EXPECT_THAT(answer, StartsWith(c.status_line + "\r\n")) << c.request.substr(0, 80);
    EXPECT_EQ(body_of(answer), c.body) << c.request.substr(0, 80);
    // No answer carries length or type headers; the body ends where the connection closes.
    EXPECT_THAT(answer, Not(HasSubstr("Content-Length")));
    EXPECT_THAT(answer, Not(HasSubstr("Content-Type")));
  }
}

TEST(DiagnosticsServer, SlowClientTimesOutAndTheNextOneIsServed) {
  // 300 ms to receive a whole request.
  RunningServer server({.request_time_limit = 300ms});
  // Three ways to stall: nothing sent, half a request line, and 3 of 10 promised body bytes.
  for (const std::string partial : {"", "GET / HTT", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}) {
    const int slow = connect_to(server.port());
    send_text(slow, partial);
    // Queued behind the slow one: served as soon as the slow one is dropped.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(body_of(exchange(server.port(), "GET / HTTP/1.1\r\n\r\n")), "Hello, world!");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // The slow client still gets a 408 before it is closed.
    EXPECT_THAT(read_to_close(slow), StartsWith("HTTP/1.0 408 Request Timeout\r\n")) << partial;
    ::close(slow);
  }
}

TEST(DiagnosticsServer, ClientThatLeavesEarlyDoesNotStopTheServer) {
  RunningServer server({});
  // Each client closes before its request is complete, once with nothing sent and once mid-body;
  // the next request must still be answered.
  for (const std::string partial : {"", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}) {
    const int fd = connect_to(server.port());
    send_text(fd, partial);
    ::close(fd);
  }
  EXPECT_EQ(body_of(exchange(server.port(), "GET / HTTP/1.1\r\n\r\n")), "Hello, world!");
}

TEST(DiagnosticsServer, BusyPortIsAnError) {
  // Binding port 0 on loopback takes a free port, and listen keeps it held so that server_start
  // finds it busy.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t size = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
  try {
    vela::doctor::server_start({.port = ntohs(address.sin_port)});
    ADD_FAILURE() << "started on a busy port";
  } catch (const std::runtime_error& e) {
    // The error names the port that could not be taken.
    EXPECT_THAT(e.what(), HasSubstr("Cannot listen on localhost port " + std::to_string(ntohs(address.sin_port))));
  }
  ::close(holder);
}

}  // namespace
