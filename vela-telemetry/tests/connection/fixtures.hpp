#pragma once
// Real parts for the transport and connection tests: HTTP(S) servers on loopback, a listener
// that drops every connection, certificates made by openssl (tinyproxy is testkit's).
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "testkit/temp_dir.hpp"

namespace fixtures {

// A CA, a server certificate for 127.0.0.1 and localhost, and a client certificate, all made
// with the openssl program at test time.
struct Pki {
  explicit Pki(const std::filesystem::path& dir);
  std::filesystem::path ca_cert, ca_key, server_cert, server_key, client_cert, client_key;
  // A second CA that signed nothing here: verification against it must fail.
  std::filesystem::path other_ca_cert;
};

// One set of certificates per test program, made on first use.
const Pki& test_pki();

// An httplib server (plain or TLS) listening on 127.0.0.1 in its own thread.
class Server {
 public:
  // Plain HTTP.
  Server();
  // HTTPS with the given certificate; with a client CA, clients must present a certificate.
  Server(const Pki& pki, bool require_client_cert);
  ~Server();
  httplib::Server& http() { return *server_; }
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  // Binds and starts serving; set the handlers first.
  void start();

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

// Accepts connections and closes them at once, without a byte of answer.
class DroppingServer {
 public:
  DroppingServer();
  ~DroppingServer();
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answers 204 to connections from one loopback address and drops all others: a target that
// only a proxy bound to that address can reach.
class PeerCheckingServer {
 public:
  explicit PeerCheckingServer(std::string allowed_peer);
  ~PeerCheckingServer();
  std::string url(const std::string& path = "/") const;
  int answered() const { return answered_; }
  int dropped() const { return dropped_; }

 private:
  std::string allowed_peer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

// A listener whose accept queue is full and which never accepts: new connections are never
// completed, so a client runs into its connect time limit.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A loopback port where nothing listens: an unreachable peer.
int closed_port();

// Clears the proxy, no-proxy and metadata variables and the process CA bundle for one test and
// puts everything back afterwards.
class CleanEnvironment {
 public:
  CleanEnvironment();
  ~CleanEnvironment();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace fixtures
