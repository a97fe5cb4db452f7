#pragma once
// A node of its own for the test program: a private network namespace (only loopback, brought
// up) and a private mount namespace, entered once before any test starts, so tests may serve
// public names from loopback addresses and lay test files over /etc and /opt.
#include <filesystem>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "testkit/temp_dir.hpp"

namespace node {

// The full path of a system program (also those in sbin folders, which a test's PATH may lack).
std::string tool(const std::string& name);

// False (and the reason) when the namespaces could not be made: tests skip.
bool ready(std::string* why = nullptr);

#define NODE_REQUIRED()                                            \
  do {                                                             \
    std::string why;                                               \
    if (!::node::ready(&why)) GTEST_SKIP() << "no private node: " << why; \
  } while (0)

// A file or folder laid over an existing fixed path for the lifetime of the object.
class Bind {
 public:
  Bind(const std::filesystem::path& source, const std::filesystem::path& target);
  ~Bind();
  Bind(const Bind&) = delete;
  Bind& operator=(const Bind&) = delete;

 private:
  std::filesystem::path target_;
};

// An empty tmpfs over a folder for the lifetime of the object, so tests can build fixed paths
// such as /opt/vela-logging-agent without touching the real tree. Mount options such as
// "size=64k" make a disk that fills up.
class Tmpfs {
 public:
  explicit Tmpfs(const std::filesystem::path& target, const std::string& options = "mode=0755");
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

 private:
  std::filesystem::path target_;
};

// A stand-in for /etc below `dir` holding what a program needs to start (the loader cache, users,
// time zone, name service files), to be bound over /etc for a run of the command; returns it.
std::filesystem::path stand_in_etc(const std::filesystem::path& dir);

// /etc/hosts and /etc/resolv.conf for the node; names map to loopback addresses.
class NameService {
 public:
  NameService(const std::map<std::string, std::string>& hosts, const std::vector<std::string>& name_servers);

 private:
  testkit::TempDir dir_{"names"};
  std::unique_ptr<Bind> hosts_, resolv_, nsswitch_;
};

// A test CA, a server certificate for the given names and a client certificate, made with openssl.
// The CA is laid over the system CA bundle while `trust()` is held.
struct Pki {
  Pki(const std::vector<std::string>& server_names);
  testkit::TempDir dir{"pki"};
  std::filesystem::path ca_cert, server_cert, server_key, client_cert, client_key;
  // A client certificate from another CA: a server that checks clients refuses it.
  std::filesystem::path stranger_cert, stranger_key;
  std::unique_ptr<Bind> trust() const;
};

// An HTTP(S) server on address:port answering 200 to everything, in its own thread.
class WebServer {
 public:
  WebServer(const std::string& address, int port);                                        // plain
  WebServer(const std::string& address, int port, const Pki& pki, bool require_client);  // TLS
  ~WebServer();
  int requests() const { return requests_; }

 private:
  void start(const std::string& address, int port);
  std::unique_ptr<httplib::Server> server_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A port that accepts connections (kernel backlog) and never reads or answers.
class SilentListener {
 public:
  SilentListener(const std::string& address, int port);
  ~SilentListener();

 private:
  int fd_ = -1;
};

// A port whose accept queue is full: connections never complete.
class StalledListener {
 public:
  StalledListener(const std::string& address, int port);
  ~StalledListener();

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
};

}  // namespace node
