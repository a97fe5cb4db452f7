/*
 * Starts tinyproxy on a local port with a configuration written to its own temporary folder, and
 * reads the proxy's log file to report what it saw. The constructor tries up to five ports and
 * throws with the standard error of the last failed try if none of them works. url, log and
 * requests_seen can be used only while the log file is in that folder.
 */
#include "testkit/tinyproxy.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testkit/net.hpp"

namespace testkit {

Tinyproxy::Tinyproxy(std::optional<std::pair<std::string, std::string>> basic_auth, std::string bind_address) {
  // tinyproxy is told its port; another test may take that port first, so start it again on a
  // new one until tinyproxy itself is the listener.
  std::string failure;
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
    // Bind and BasicAuth are written only when a value was given; otherwise tinyproxy keeps its
    // own behaviour.
    if (!bind_address.empty()) conf << "Bind " << bind_address << "\n";
    if (basic_auth) conf << "BasicAuth " << basic_auth->first << " " << basic_auth->second << "\n";
    const auto conf_path = dir_.write("tinyproxy.conf", conf.str());
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf_path.string()});
    // The port only counts as taken when this child's pid is the listener, not some other process
    // that grabbed the port.
    if (listens_on(process_->pid(), port_)) return;
    process_->signal(SIGKILL);
    // The process is killed first, so wait returns at once and its standard error becomes the text
    // of the error if every try fails.
    failure = process_->wait().err;
  }
  throw std::runtime_error("tinyproxy did not start: " + failure);
}

std::string Tinyproxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Tinyproxy::log() const {
  std::ifstream in(dir_ / "tinyproxy.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts the log lines that contain the per-request marker; with no log file yet, the loop does
// not run and the result is 0.
int Tinyproxy::requests_seen() const {
  std::ifstream in(dir_ / "tinyproxy.log");
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Request (file descriptor") != std::string::npos) ++count;
  }
  return count;
}

}  // namespace testkit
