/*
 * Builds a private test node. A global gtest environment first moves the whole test process into
 * new network and mount namespaces, and g_failure records why that failed so ready() can make
 * tests skip. The RAII classes Bind, Tmpfs, NameService and Pki::trust then lay files over fixed
 * paths and lazily unmount them on destruction; because SetUp makes every mount private, none of
 * this reaches the host. Pki shells out to openssl for a CA and signed certificates, and WebServer
 * serves them on loopback from its own thread. The two listeners give ports that accept without
 * answering, or whose connections never complete.
 */
#include "node.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "testkit/process.hpp"

namespace node {
namespace {

// Starts as a non-empty reason, so ready() is false if SetUp never ran. SetUp clears it only after
// every step has succeeded; each failing step leaves its own reason and returns.
std::string g_failure = "not set up";

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Creating namespaces and mounting need root, and this check gives a readable reason instead
    // of a permission error from unshare.
    if (::geteuid() != 0) {
      g_failure = "needs root";
      return;
    }
    // Runs in the global SetUp, before any test starts a thread or child. Those are then created
    // inside the new namespaces.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      g_failure = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    // A new mount namespace may still share propagation with the host. Making every mount below /
    // private, recursively, keeps the binds and tmpfs mounts made by tests from showing up
    // outside.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      g_failure = std::string("private mounts: ") + std::strerror(errno);
      return;
    }
    // A fresh network namespace has only a loopback device, and it starts down. Bringing it up
    // lets tests bind and connect to 127.0.0.1. The tool is called by full path because sbin may
    // be missing from PATH.
    auto up = testkit::run({tool("ip"), "link", "set", "lo", "up"});
    if (up.exit_code != 0) {
      g_failure = "ip link set lo up: " + up.err;
      return;
    }
    g_failure.clear();
  }
};

// Registering during static initialisation hands the environment to gtest, which runs its SetUp
// once before the first test.
[[maybe_unused]] ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

// The port is narrowed to 16 bits and put in network byte order; for example, 8022 (0x1F56) is
// stored as the bytes 0x1F then 0x56.
sockaddr_in endpoint(const std::string& address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  return addr;
}

// Returns a listening TCP socket owned by the caller, or throws if bind or listen fails.
// SO_REUSEADDR lets a later test bind a port that an earlier one left in TIME_WAIT. The backlog
// bounds how many completed connections the kernel queues before accept.
int listening_socket(const std::string& address, int port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = endpoint(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0)
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
  return fd;
}

// Turns a non-zero exit into an exception that carries openssl's standard error, so Pki stops at
// the first failed step.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tool("openssl")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testkit::run(argv);
  if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
}

}  // namespace

// Tries the folders in order, sbin ones included, and returns the first executable match; when
// none matches, the bare name is returned unchanged.
std::string tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const auto path = std::filesystem::path(dir) / name;
    if (::access(path.c_str(), X_OK) == 0) return path.string();
  }
  return name;
}

// why may be null. Otherwise it receives g_failure, which is empty when the node is ready.
bool ready(std::string* why) {
  if (why) *why = g_failure;
  return g_failure.empty();
}

// If either check throws, no mount and no object are left, so the destructor never runs for a
// failed bind. exists() with an error_code returns false on a stat error, and that case throws
// too.
Bind::Bind(const std::filesystem::path& source, const std::filesystem::path& target) : target_(target) {
  // Only over what exists: creating a mount point would change the real tree.
  std::error_code ec;
  if (!std::filesystem::exists(target, ec)) throw std::runtime_error("no " + target.string() + " to bind over");
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error("cannot bind " + source.string() + " over " + target.string() + ": " +
                             std::strerror(errno));
}

// MNT_DETACH detaches the mount at once, even while a file below it is still open. The result is
// not checked, because a destructor has no way to report it.
Bind::~Bind() { ::umount2(target_.c_str(), MNT_DETACH); }

// The options go to tmpfs unchanged. For example, "mode=0755,size=256k" gives a 256 KiB disk whose
// writes fail with ENOSPC once it is full.
Tmpfs::Tmpfs(const std::filesystem::path& target, const std::string& options) : target_(target) {
  if (::mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0)
    throw std::runtime_error("cannot mount a tmpfs over " + target.string() + ": " + std::strerror(errno));
}

Tmpfs::~Tmpfs() { ::umount2(target_.c_str(), MNT_DETACH); }

// Uses the error_code form of copy_file, so a name the host lacks, or one already present in the
// target, is skipped instead of throwing. Only the listed files are copied.
std::filesystem::path stand_in_etc(const std::filesystem::path& dir) {
  const std::filesystem::path etc = dir / "etc";
  std::filesystem::create_directories(etc);
  for (const char* name : {"ld.so.cache", "localtime", "passwd", "group", "hosts", "nsswitch.conf", "resolv.conf"}) {
    std::error_code ec;
    std::filesystem::copy_file(std::filesystem::path("/etc") / name, etc / name, ec);
  }
  return etc;
}

NameService::NameService(const std::map<std::string, std::string>& hosts,
                         const std::vector<std::string>& name_servers) {
  std::string hosts_text = "127.0.0.1 localhost\n";
  for (const auto& [name, address] : hosts) hosts_text += address + " " + name + "\n";
  std::string resolv_text;
  for (const auto& server : name_servers) resolv_text += "nameserver " + server + "\n";
  // dir_ is declared before the three binds, so it is destroyed after them: the mounts go away
  // before their source files are removed.
  hosts_ = std::make_unique<Bind>(dir_.write("hosts", hosts_text), "/etc/hosts");
  resolv_ = std::make_unique<Bind>(dir_.write("resolv.conf", resolv_text), "/etc/resolv.conf");
  nsswitch_ = std::make_unique<Bind>(dir_.write("nsswitch.conf", "hosts: files dns\n"), "/etc/nsswitch.conf");
}

// Runs openssl in this order: a self-signed CA; then a key and a signing request for server and
// for client, each signed by the CA; then a self-signed stranger outside the CA.
Pki::Pki(const std::vector<std::string>& server_names) {
  auto p = [&](const char* name) { return (dir / name).string(); };
  ca_cert = p("ca.crt");
  server_cert = p("server.crt");
  server_key = p("server.key");
  client_cert = p("client.crt");
  client_key = p("client.key");
  stranger_cert = p("stranger.crt");
  stranger_key = p("stranger.key");
  // -nodes leaves keys unencrypted, so servers and clients load them without a passphrase.
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA", "-keyout",
           p("ca.key"), "-out", ca_cert});
  std::string san = "subjectAltName=IP:127.0.0.1";
  for (const auto& name : server_names) san += ",DNS:" + name;
  dir.write("server.ext", san + "\n");
  for (const char* who : {"server", "client"}) {
    const std::string name = who;
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", p((name + ".key").c_str()),
             "-out", p((name + ".csr").c_str())});
    std::vector<std::string> sign = {"x509", "-req", "-in", p((name + ".csr").c_str()), "-CA", ca_cert, "-CAkey",
                                     p("ca.key"), "-CAcreateserial", "-days", "2", "-out", p((name + ".crt").c_str())};
    if (name == "server") {
      sign.push_back("-extfile");
      sign.push_back(p("server.ext"));
    }
    openssl(sign);
  }
  // Self-signed with its own key, so nothing issued by the test CA vouches for it.
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=stranger", "-keyout",
           stranger_key.string(), "-out", stranger_cert.string()});
}

// Trust lasts only while the returned Bind is alive.
std::unique_ptr<Bind> Pki::trust() const {
  return std::make_unique<Bind>(ca_cert, "/etc/ssl/certs/ca-certificates.crt");
}

WebServer::WebServer(const std::string& address, int port) : server_(std::make_unique<httplib::Server>()) {
  start(address, port);
}

// With require_client the CA is also passed, so clients must present a certificate it signed.
// Without it, any client may connect.
WebServer::WebServer(const std::string& address, int port, const Pki& pki, bool require_client)
    : server_(require_client ? std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str(),
                                                                     pki.ca_cert.c_str())
                             : std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(),
                                                                     pki.server_key.c_str())) {
  start(address, port);
}

// Binds synchronously, so a port error throws in the caller's thread, and only then serves from a
// new thread. Once the constructor returns, the port accepts connections.
void WebServer::start(const std::string& address, int port) {
  if (!server_->is_valid()) throw std::runtime_error("server not valid");
  server_->Get(".*", [this](const httplib::Request&, httplib::Response& res) {
    ++requests_;
    res.status = 200;
    res.set_content("ok", "text/plain");
  });
  server_->set_keep_alive_timeout(1);  // stopping waits for idle connections
  if (!server_->bind_to_port(address, port)) throw std::runtime_error("cannot bind " + address);
  // The thread captures this, so the object must stay where it is until the destructor has stopped
  // and joined it.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

// stop() is what makes listen_after_bind return. Joining before stopping would block forever.
WebServer::~WebServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// A backlog of 64: connections complete into the kernel queue but are never accepted or read.
SilentListener::SilentListener(const std::string& address, int port) : fd_(listening_socket(address, port, 64)) {}
SilentListener::~SilentListener() { ::close(fd_); }

// Backlog 0 plus four non-blocking connects take the accept queue's places, and nothing ever
// accepts. A non-blocking connect may return EINPROGRESS, so its result is not used.
StalledListener::StalledListener(const std::string& address, int port) : fd_(listening_socket(address, port, 0)) {
  auto addr = endpoint(address, port);
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
}

StalledListener::~StalledListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(fd_);
}

}  // namespace node
