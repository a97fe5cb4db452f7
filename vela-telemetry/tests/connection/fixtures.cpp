#include "fixtures.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "testkit/net.hpp"
#include "testkit/process.hpp"
#include "utils/process_env.hpp"

namespace fixtures {
namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = testkit::run(argv);
  if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.err);
}

void make_ca(const std::filesystem::path& cert, const std::filesystem::path& key, const std::string& name) {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + name});
}

void make_signed(const std::filesystem::path& dir, const std::string& name, const std::string& extensions,
                 const Pki& pki, std::filesystem::path& cert, std::filesystem::path& key) {
  cert = dir / (name + ".crt");
  key = dir / (name + ".key");
  auto csr = dir / (name + ".csr");
  auto ext = dir / (name + ".ext");
  testkit::write_file(ext, extensions);
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
           "-out", csr, "-subj", "/CN=" + name});
  openssl({"x509", "-req", "-in", csr, "-CA", pki.ca_cert, "-CAkey", pki.ca_key, "-set_serial",
           std::to_string(std::hash<std::string>{}(name) & 0xFFFFFF), "-out", cert, "-days", "2",
           "-extfile", ext});
}

}  // namespace

Pki::Pki(const std::filesystem::path& dir) {
  ca_cert = dir / "ca.crt";
  ca_key = dir / "ca.key";
  make_ca(ca_cert, ca_key, "test-ca");
  other_ca_cert = dir / "other-ca.crt";
  make_ca(other_ca_cert, dir / "other-ca.key", "unrelated-ca");
  make_signed(dir, "server",
              "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n", *this,
              server_cert, server_key);
  make_signed(dir, "client", "extendedKeyUsage=clientAuth\n", *this, client_cert, client_key);
}

const Pki& test_pki() {
  static testkit::TempDir dir("pki");
  static Pki pki(dir.path());
  return pki;
}

Server::Server() : server_(std::make_unique<httplib::Server>()) {}

Server::Server(const Pki& pki, bool require_client_cert)
    : server_(std::make_unique<httplib::SSLServer>(
          pki.server_cert.c_str(), pki.server_key.c_str(),
          require_client_cert ? pki.ca_cert.c_str() : nullptr)),
      tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("TLS server set-up failed");
}

Server::~Server() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void Server::start() {
  server_->set_tcp_nodelay(true);
  // Stopping waits for idle keep-alive connections to time out: keep that wait short.
  server_->set_keep_alive_timeout(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a test server");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

std::string Server::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

namespace {
// A listening socket on 127.0.0.1 and a free port.
int listen_on_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    throw std::runtime_error("cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}
}  // namespace

DroppingServer::DroppingServer() {
  listen_fd_ = listen_on_loopback(port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) break;
      ::close(fd);
    }
  });
}

DroppingServer::~DroppingServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  thread_.join();
  ::close(listen_fd_);
}

PeerCheckingServer::PeerCheckingServer(std::string allowed_peer) : allowed_peer_(std::move(allowed_peer)) {
  listen_fd_ = listen_on_loopback(port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len);
      if (fd < 0) break;
      char address[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
      if (allowed_peer_ != address) {
        ++dropped_;
        ::close(fd);
        continue;
      }
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      const std::string answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ssize_t ignored = ::write(fd, answer.data(), answer.size());
      (void)ignored;
      ++answered_;
      ::close(fd);
    }
  });
}

PeerCheckingServer::~PeerCheckingServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

std::string PeerCheckingServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

FullListener::FullListener() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 0) != 0) {
    throw std::runtime_error("cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Connections that complete fill the queue; the kernel then drops further handshakes.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
}

FullListener::~FullListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

// One port for the whole test program, held shut so no other test's server can take it.
int closed_port() {
  static const testkit::ClosedPort held;
  return held.port();
}

namespace {
const char* const kManagedVariables[] = {
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
    "NO_PROXY",   "no_proxy",   "AWS_EC2_METADATA_SERVICE_ENDPOINT"};
}

CleanEnvironment::CleanEnvironment() {
  for (const char* name : kManagedVariables) {
    saved_.emplace_back(name, vela::utils::process_env::get(name));
    vela::utils::process_env::unset(name);
  }
  saved_.emplace_back("", vela::utils::process_env::ca_bundle());
  vela::utils::process_env::set_ca_bundle("");
}

CleanEnvironment::~CleanEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (name.empty()) {
      vela::utils::process_env::set_ca_bundle(value.value_or(""));
    } else if (value) {
      vela::utils::process_env::set(name, *value);
    } else {
      vela::utils::process_env::unset(name);
    }
  }
}

}  // namespace fixtures
