/*
 * Monitor creates a temporary folder holding data/report and data/salt, writes the configuration
 * with {port}, {dir} and {reports} filled in, and starts the server in the background with its
 * logger writing monitor.log in that folder. server_config supplies the usual configuration text.
 * get and http_get send one curl request and turn curl's output files into an HttpAnswer. The port
 * is chosen in the Monitor constructor, so get only reaches a server built by that constructor.
 */
#pragma once
// `vela-telemetry nodestatus server` as a real process on a free loopback port, its log in a
// temporary folder, queried with curl.
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/background_process.hpp"
#include "testkit/env.hpp"
#include "testkit/net.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace monitortest {

namespace fs = std::filesystem;

// status stays 0 when curl got no answer, because the code it prints then does not parse as a
// number above zero.
struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// One GET with curl; `extra` goes before the URL (e.g. {"-u", "user:pw"}).
inline HttpAnswer http_get(int port, const std::string& path, const std::vector<std::string>& extra = {}) {
  // A fresh folder per call holds curl's body (-o) and raw headers (-D), while -w leaves only the
  // status code on stdout for atoi to read.
  testkit::TempDir tmp("curl");
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "60", "-o", (tmp / "body").string(),
                                   "-D", (tmp / "headers").string(), "-w", "%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  testkit::RunOptions options;
  testkit::clear_proxy_environment(options);
  const testkit::RunResult r = testkit::run(argv, options);
  HttpAnswer answer;
  answer.status = std::atoi(r.out.c_str());
  if (fs::exists(tmp / "body")) answer.body = testkit::read_file(tmp / "body");
  // Each header line is split at its first colon, so the status line, which has none, is skipped;
  // names are lower-cased, leading spaces are dropped from values, and a repeated header keeps its
  // last value.
  if (fs::exists(tmp / "headers"))
    for (std::string line : testkit::lines(testkit::read_file(tmp / "headers"))) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      answer.headers[name] = value;
    }
  return answer;
}

class Monitor {
 public:
  // `config` may hold "{port}", "{dir}" (the test folder) and "{reports}" (its report folder).
  explicit Monitor(const std::string& config, std::map<std::string, std::optional<std::string>> env = {}) {
    fs::create_directories(dir_ / "data" / "report");
    fs::create_directories(dir_ / "data" / "salt");
    // Up to five tries, because a port reported free can be taken before the child binds it. A
    // listening child ends the constructor. A child that has already exited is kept so the test
    // can read why. Any other child is dropped and a new port is tried, and after five such drops
    // process_ is null.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = testkit::port_for_child();
      // The file is rewritten on each try because {port} changes with the port.
      dir_.write("monitor.yaml", expand(config));
      testkit::BackgroundOptions options;
      // The caller's variables go in first, then the logger settings overwrite any entries with
      // the same key.
      options.run.env = env;
      options.run.env["VELA_TELEMETRY_LOGGER_DIR"] = dir_.path().string();
      options.run.env["VELA_TELEMETRY_LOGGER_FILENAME"] = "monitor.log";
      testkit::clear_proxy_environment(options.run);
      process_ = std::make_unique<testkit::BackgroundProcess>(
          std::vector<std::string>{testkit::bin("vela-telemetry").string(), "nodestatus", "server", "-c",
                                   (dir_ / "monitor.yaml").string()},
          options);
      if (testkit::listens_on(process_->pid(), port_)) return;
      if (!process_->running()) return;  // it failed by itself: the test looks at why
      process_.reset();
    }
  }

  // Every occurrence is replaced, and the search resumes past the inserted value, so a value that
  // contains its own key is not expanded again; with dir /tmp/x, "{dir}/runs" becomes
  // "/tmp/x/runs".
  std::string expand(std::string text) const {
    auto replace = [&](const std::string& key, const std::string& value) {
      for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + value.size()))
        text.replace(pos, key.size(), value);
    };
    replace("{port}", std::to_string(port_));
    replace("{dir}", dir_.path().string());
    replace("{reports}", (dir_ / "data" / "report").string());
    return text;
  }

  int port() const { return port_; }
  const testkit::TempDir& dir() const { return dir_; }
  fs::path reports() const { return dir_ / "data" / "report"; }
  testkit::BackgroundProcess& process() { return *process_; }
  std::string log() const {
    return fs::exists(dir_ / "monitor.log") ? testkit::read_file(dir_ / "monitor.log") : std::string();
  }
  HttpAnswer get(const std::string& path, const std::vector<std::string>& extra = {}) const {
    return http_get(port_, path, extra);
  }

 private:
  testkit::TempDir dir_{"monitor"};
  int port_ = 0;
  std::unique_ptr<testkit::BackgroundProcess> process_;
};

// The base of a configuration: loopback, the test's report folder, no schedules.
inline std::string server_config(const std::string& auth = "", const std::string& rest = "") {
  // auth is inserted directly after the server keys, so it must be indented as part of server;
  // rest follows at top level after scheduledSaltUpdates: false.
  return "server:\n  host: 127.0.0.1\n  port: {port}\n  folder: {reports}\n  dataFolder: {dir}/data\n" + auth +
         "scheduledSaltUpdates: false\n" + rest;
}

}  // namespace monitortest
