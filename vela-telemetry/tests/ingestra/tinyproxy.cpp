#include "tinyproxy.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <vector>

#include "testkit/net.hpp"
#include "testkit/process.hpp"

extern char** environ;

namespace ingestra_test {

Tinyproxy::Tinyproxy(std::optional<std::pair<std::string, std::string>> basic_auth) {
  // tinyproxy is told its port; another test may take that port first, so start it again on a
  // new one until tinyproxy itself is the listener.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = testkit::port_for_child();
    std::string conf = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 60\n" +
                       "LogFile \"" + (dir_ / "tinyproxy.log").string() + "\"\nLogLevel Connect\n" +
                       "PidFile \"" + (dir_ / "tinyproxy.pid").string() + "\"\n" +
                       "MaxClients 50\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
    if (basic_auth) conf += "BasicAuth " + basic_auth->first + " " + basic_auth->second + "\n";
    const auto conf_path = dir_.write("tinyproxy.conf", conf);
    std::vector<std::string> args = {"/usr/bin/tinyproxy", "-d", "-c", conf_path.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start tinyproxy");
    if (testkit::listens_on(pid_, port_)) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  throw std::runtime_error("tinyproxy did not start listening");
}

Tinyproxy::~Tinyproxy() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string Tinyproxy::log() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_ / "tinyproxy.log", ec)) return {};
  return testkit::read_file(dir_ / "tinyproxy.log");
}

}  // namespace ingestra_test
