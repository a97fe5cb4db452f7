#pragma once
// A program running in the background while a test talks to it: started (optionally in a
// private mount namespace with a mount plan, and a private UTS namespace with its own host
// name), waited on until a file or port appears, signalled, and reaped. Both output streams go
// to files, read when the process has ended. The destructor kills and reaps what is still running.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testkit/mount_ns.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace testkit {

struct BackgroundOptions {
  RunOptions run;                       // cwd, environment (timeout and stdin_data are not used)
  std::optional<MountPlan> mounts;      // a private mount namespace with this plan
  std::optional<std::string> hostname;  // a private UTS namespace with this host name
};

class BackgroundProcess {
 public:
  // Throws std::runtime_error when the program cannot be started (missing, namespaces refused).
  BackgroundProcess(const std::vector<std::string>& argv, const BackgroundOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  bool running();

  // Waits until the file exists (and, with a predicate, until its content satisfies it), the
  // process ends, or the time runs out.
  bool wait_for_file(const std::filesystem::path& path,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20),
                     const std::function<bool(const std::string&)>& content_ok = {});
  bool wait_for_port(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  void signal(int signo);
  // Waits for the end (SIGKILL after the timeout, then timed_out is set) and returns the result.
  RunResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  TempDir streams_{"background"};
  int pid_ = -1;
  std::optional<RunResult> result_;
};

// True when this process may create UTS namespaces.
bool uts_namespaces_available();

}  // namespace testkit
