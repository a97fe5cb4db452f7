/*
 * Serves each report endpoint by reading its file from the report folder on a worker thread of the
 * HTTP library. The constructor sets up the library server and registers one GET handler per
 * endpoint. Each handler checks basic authentication, on the Salt ping path first runs the refresh
 * when the cache says it is due, then answers with the file. State holds the configuration,
 * folder, authentication and cache that all handlers share through one raw pointer. The calls go
 * bind(), then start(), then stop(), and the destructor calls stop().
 */
#include "nodestatus/monitor/monitor_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <httplib.h>

#include "nodestatus/reports/basic_auth.hpp"
#include "nodestatus/reports/salt_ping_cache.hpp"
#include "utils/logging.hpp"
#include "utils/unique_fd.hpp"

namespace vela::nodestatus {
namespace {

const utils::Logger& log() {
  static const utils::Logger logger("nodestatus.server");
  return logger;
}

constexpr const char* kJsonType = "application/json";

// The whole file as one read of one open file; none when it does not exist.
std::optional<std::string> read_report(const std::filesystem::path& path, bool& failed) {
  failed = false;
  // O_CLOEXEC keeps this descriptor out of any program started while the file is open.
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A missing file, or a missing folder on the path, is no failure, so the caller answers 404;
    // any other open error, such as permission denied, sets failed and gives a 500.
    failed = errno != ENOENT && errno != ENOTDIR;
    return std::nullopt;
  }
  struct stat st {};
  // A folder or any other non-regular file under a report's name counts as unreadable, not as
  // absent.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    failed = true;
    return std::nullopt;
  }
  std::string body;
  // The size is only a hint for the reservation; the loop reads until end of file whatever the
  // size turns out to be.
  body.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      body.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // A read interrupted by a signal is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      return std::nullopt;
    }
    // A zero read is end of file; an empty file gives an empty body, still served with 200.
    return body;
  }
}

}  // namespace

struct MonitorServer::State {
  State(const NodeStatusConfig& c, std::function<void()> refresh, ServerTuning t)
      : config(c),
        folder(std::filesystem::absolute(c.server.folder)),
        auth(c.server.auth),
        cache(c.salt_ping_cache_evict_seconds),
        salt_refresh(c.salt_ping_enabled() ? std::move(refresh) : std::function<void()>()),
        tuning(t) {}

  NodeStatusConfig config;
  std::filesystem::path folder;
  BasicAuth auth;
  SaltPingCache cache;
  std::function<void()> salt_refresh;
  ServerTuning tuning;
  // Set by the socket options hook when the library creates its socket, and read by bind() to
  // enlarge the listen queue; -1 means the hook never ran.
  int listen_fd = -1;

  void serve_file(std::string_view file, httplib::Response& res) const {
    bool failed = false;
    auto body = read_report(folder / std::string(file), failed);
    if (!body) {
      res.status = failed ? 500 : 404;
      res.set_content(failed ? "Report unreadable\n" : "Not found\n", "text/plain");
      return;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(*body), kJsonType);
  }

  bool authenticated(const httplib::Request& req, httplib::Response& res) const {
    std::optional<std::string_view> header;
    auto it = req.headers.find("Authorization");
    // A request without the header passes an empty optional, which admits only when authentication
    // is off.
    if (it != req.headers.end()) header = it->second;
    if (auth.admits(header)) return true;
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"vela-nodestatus\", charset=\"UTF-8\"");
    res.set_content("Unauthorized\n", "text/plain");
    return false;
  }

  void refresh_salt_report_if_due() {
    // The cache's should_refresh_now() gates the refresh, so not every ping request runs it.
    if (!salt_refresh || !cache.should_refresh_now()) return;
    try {
      salt_refresh();
    } catch (const std::exception& e) {
      log().error(std::string("Salt health report refresh failed: ") + e.what());
    }
  }
};

MonitorServer::MonitorServer(const NodeStatusConfig& config, std::function<void()> salt_refresh, ServerTuning tuning)
    : state_(std::make_unique<State>(config, std::move(salt_refresh), tuning)),
      server_(std::make_unique<httplib::Server>()) {
  const int threads = tuning.worker_threads;
  // Connections are handled by a pool of worker_threads threads, 64 by default.
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  server_->set_read_timeout(tuning.read_timeout);
  server_->set_write_timeout(tuning.write_timeout);
  server_->set_keep_alive_timeout(tuning.keep_alive_timeout.count());
  server_->set_keep_alive_max_count(10000);
  server_->set_tcp_nodelay(true);
  // Request bodies above 64 KiB are refused; the GET routes need none.
  server_->set_payload_max_length(64 * 1024);
  // state_ is declared before server_, so it is destroyed after the server whose handlers hold
  // this pointer.
  State* state = state_.get();
  server_->set_socket_options([state](int fd) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    state->listen_fd = fd;
  });
  for (const auto& endpoint : REPORT_ENDPOINTS) {
    // /api/v1/salt and the ping path serve the same file; only the ping path may refresh it first.
    const bool ping = endpoint.path == SALT_PING_PATH;
    const std::string_view file = endpoint.file;
    server_->Get(std::string(endpoint.path), [state, ping, file](const httplib::Request& req, httplib::Response& res) {
      if (!state->authenticated(req, res)) return;
      if (ping) state->refresh_salt_report_if_due();
      state->serve_file(file, res);
    });
  }
  // Error answers such as 404 for an unknown path get the status code and a newline as body, e.g.
  // "404\n", unless a handler already wrote one.
  server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content(std::to_string(res.status) + "\n", "text/plain");
  });
}

MonitorServer::~MonitorServer() { stop(); }

void MonitorServer::bind() {
  const auto& s = state_->config.server;
  // Cleared first so that a failure that sets no errno gets the generic reason instead of a stale
  // one.
  errno = 0;
  if (!server_->bind_to_port(s.host, s.port)) {
    const int err = errno;
    throw std::runtime_error("Cannot listen on " + s.host + ":" + std::to_string(s.port) + ": " +
                             (err != 0 ? std::strerror(err) : "the address cannot be used"));
  }
  // The library's own listen queue is only a few connections deep: a burst of clients would
  // meet dropped connection attempts. A second listen() only enlarges the queue.
  if (state_->listen_fd >= 0) ::listen(state_->listen_fd, SOMAXCONN);
  log().debug("Node status monitor listening on " + s.host + ":" + std::to_string(s.port));
}

void MonitorServer::start() {
  // Shared, so the flag lives as long as either the thread or this call needs it; it ends the wait
  // below when listening fails and the server never runs.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, finished] {
    utils::set_thread_name("http-server");
    server_->listen_after_bind();
    finished->store(true);
  });
  // stop() only reaches a server that has started listening.
  while (!server_->is_running() && !finished->load()) std::this_thread::yield();
}

void MonitorServer::stop() {
  // Only a started server is stopped; a second stop(), or one without start(), does nothing.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

}  // namespace vela::nodestatus
