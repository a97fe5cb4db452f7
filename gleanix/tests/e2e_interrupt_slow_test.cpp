// SIGTERM and SIGINT in the middle of a collection: the run's own workspace (which holds copies
// not yet redacted) and the hidden archive being written are removed, the process ends by the
// signal, and a workspace of another run in the same output folder is left alone.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string noise(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (size_t i = 0; i + 4 <= size; i += 4) {
    const auto v = static_cast<uint32_t>(rng());  // mt19937 draws 32-bit values
    std::memcpy(&s[i], &v, 4);
  }
  return s;
}

// Anything below `folder` whose name satisfies `match`.
bool anyBelow(const fs::path& folder, const std::function<bool(const fs::path&)>& match) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (match(it->path())) return true;
  return false;
}

TEST(CollectInterrupted, SignalRemovesTheRunsWorkspaceAndPartialArchive) {
  struct Case {
    const char* name;
    int signo;
    std::function<bool(const fs::path&)> moment;  // send the signal once a path below out/ matches
  };
  const std::vector<Case> cases = {
      {"SIGINT while files are copied and redacted", SIGINT,
       [](const fs::path& p) {
         return p.filename().string().starts_with("f") && p.string().find("other-run") == std::string::npos;
       }},
      {"SIGTERM while the bundle is packed", SIGTERM,
       [](const fs::path& p) { return p.filename().string().ends_with(".tar.gz.partial"); }},
  };
  testkit::TempDir dir("gleanix-sig");
  // Incompressible data, so packing takes long enough to be caught in the act.
  for (int i = 0; i < 6; ++i) dir.write("logs/f" + std::to_string(i) + ".log", noise(24u << 20, static_cast<unsigned>(i)));
  const auto config = dir.write("collector.yaml", "collector:\n  outputLocation: " + (dir / "out").string() +
                                                      "\n  logProcessorWorkers: 2\n  files:\n    - label: app\n"
                                                      "      path: " + (dir / "logs/*.log").string() +
                                                      "\n  rules:\n    - pattern: 'secret'\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "out");
    dir.write("out/tmp/other-run-0/app/x.log", "another run at work\n");
    const std::string gleanix = testkit::bin("gleanix").string();
    std::vector<char*> argv = {const_cast<char*>(gleanix.c_str()), const_cast<char*>("collect"),
                               const_cast<char*>("--config"), const_cast<char*>(config.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, gleanix.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool caught = false;
    int status = 0;
    while (!caught && std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // finished before the moment came
      caught = anyBelow(dir / "out", c.moment);
      if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(caught) << "the run never reached the moment to interrupt";
    ASSERT_EQ(::kill(pid, c.signo), 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << "wait status " << status;
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dir / "out")) left.push_back(fs::relative(e.path(), dir / "out"));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"tmp", "tmp/other-run-0", "tmp/other-run-0/app",
                                              "tmp/other-run-0/app/x.log"}));
  }
}

}  // namespace
