#include "testkit/tinyproxy.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "testkit/net.hpp"
#include "testkit/process.hpp"

extern char** environ;

namespace testkit {

namespace {
constexpr const char* TINYPROXY = "/usr/bin/tinyproxy";
}

Tinyproxy::Tinyproxy(std::optional<std::pair<std::string, std::string>> basic_auth, std::string bind_address) {
  // tinyproxy is told its port; another test may take that port first, so start it again on a
  // new one until tinyproxy itself is the listener.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = port_for_child();
    std::ostringstream conf;
    conf << "Port " << port_ << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 60\n"
         << "MaxClients 50\n"
         << "Allow 127.0.0.1\n"
         << "DisableViaHeader Yes\n"
         << "LogLevel Info\n"
         << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n";
    if (!bind_address.empty()) conf << "Bind " << bind_address << "\n";
    if (basic_auth) conf << "BasicAuth " << basic_auth->first << " " << basic_auth->second << "\n";
    const auto conf_path = dir_.write("tinyproxy.conf", conf.str());

    std::vector<std::string> args{TINYPROXY, "-d", "-c", conf_path.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = ::posix_spawn(&pid_, TINYPROXY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("cannot start ") + TINYPROXY);
    if (listens_on(pid_, port_)) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  throw std::runtime_error("tinyproxy did not start: " + read_file(dir_ / "stderr.txt"));
}

Tinyproxy::~Tinyproxy() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string Tinyproxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Tinyproxy::log() const {
  std::ifstream in(dir_ / "tinyproxy.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int Tinyproxy::requests_seen() const {
  std::ifstream in(dir_ / "tinyproxy.log");
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Request (file descriptor") != std::string::npos) ++count;
  }
  return count;
}

}  // namespace testkit
