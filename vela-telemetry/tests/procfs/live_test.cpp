// Compared with procps, coreutils and util-linux on the live host, read at the same moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "procfs/cpu.hpp"
#include "procfs/memory.hpp"
#include "procfs/processes.hpp"
#include "testkit/process.hpp"

extern char** environ;

namespace vela::procfs {
namespace {

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::uint64_t to_u64(const std::string& text) { return std::stoull(text); }

// A process started for the test in a process group (or session) of its own, ended with
// everything it started (killed and reaped) when the test ends.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, bool new_session = false) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, args[0], nullptr, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until the child runs its program and has gone to sleep in it: a process still on its
// way there shows state R to one reader and S to the next.
void wait_until_asleep(pid_t pid, const std::string& needle) {
  const std::string folder = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 500; ++i) {
    const std::string cmdline = testkit::read_file(folder + "/cmdline");
    const std::string stat = testkit::read_file(folder + "/stat");
    const auto state = stat.rfind(") ");
    if (cmdline.find(needle) != std::string::npos && state != std::string::npos && stat.compare(state + 2, 1, "S") == 0)
      return;
    usleep(10000);
  }
}

// User and system ticks of a process, from its stat line.
std::uint64_t cpu_ticks(pid_t pid) {
  const std::string stat = testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(") ") + 2));
  std::string field;
  std::uint64_t ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stoull(field);
  return ticks;
}

TEST(LiveHost, MemoryMatchesFree) {
  const HostRoots roots;
  VirtualMemory before = read_virtual_memory(roots);
  SwapMemory swap_before = read_swap_memory(roots);
  auto free_out = testkit::run({"/usr/bin/free", "-b"});
  VirtualMemory after = read_virtual_memory(roots);
  ASSERT_EQ(free_out.exit_code, 0) << free_out.err;
  std::map<std::string, std::vector<std::string>> rows;
  for (const auto& line : testkit::lines(free_out.out)) {
    auto w = words(line);
    if (!w.empty()) rows[w[0]] = w;
  }
  // Mem: total used free shared buff/cache available
  ASSERT_EQ(rows["Mem:"].size(), 7u) << free_out.out;
  ASSERT_EQ(rows["Swap:"].size(), 4u) << free_out.out;
  const auto& mem = rows["Mem:"];
  EXPECT_EQ(to_u64(mem[1]), before.total);
  // Memory moves while three programs run: free's figure must lie within our two readings,
  // give or take a small margin.
  const double margin = std::max(32.0 * 1024 * 1024, 0.005 * static_cast<double>(before.total));
  auto between = [&](const char* what, std::uint64_t theirs, std::uint64_t a, std::uint64_t b) {
    const double lo = static_cast<double>(std::min(a, b)) - margin;
    const double hi = static_cast<double>(std::max(a, b)) + margin;
    EXPECT_TRUE(static_cast<double>(theirs) >= lo && static_cast<double>(theirs) <= hi)
        << what << ": free says " << theirs << ", we read " << a << " and " << b;
  };
  between("used", to_u64(mem[2]), before.used, after.used);
  between("free", to_u64(mem[3]), before.free, after.free);
  between("shared", to_u64(mem[4]), *before.shared, *after.shared);
  between("buff/cache", to_u64(mem[5]), *before.buffers + *before.cached, *after.buffers + *after.cached);
  between("available", to_u64(mem[6]), before.available, after.available);
  const auto& swap = rows["Swap:"];
  EXPECT_EQ(to_u64(swap[1]), swap_before.total);
  between("swap used", to_u64(swap[2]), swap_before.used, swap_before.used);
}

TEST(LiveHost, ProcessorCountsMatchGetconfAndLscpu) {
  const HostRoots roots;
  auto getconf = testkit::run({"/usr/bin/getconf", "_NPROCESSORS_ONLN"});
  ASSERT_EQ(getconf.exit_code, 0);
  EXPECT_EQ(logical_cpu_count(roots), std::stoi(getconf.out));

  // One line per online processor: "core,socket"; physical cores are the distinct pairs.
  auto lscpu = testkit::run({"/usr/bin/lscpu", "-p=CORE,SOCKET"});
  ASSERT_EQ(lscpu.exit_code, 0) << lscpu.err;
  std::set<std::string> cores;
  for (const auto& line : testkit::lines(lscpu.out))
    if (!line.empty() && line[0] != '#') cores.insert(line);
  EXPECT_EQ(physical_core_count(roots), static_cast<int>(cores.size()));
}

TEST(LiveHost, CpuShareOfABusyChildMatchesVmstat) {
  Child busy({"sh", "-c", "while :; do :; done"});
  ASSERT_GT(busy.pid(), 0);
  const HostRoots roots;
  // vmstat's second line covers the same second as our window.
  auto vmstat = std::async(std::launch::async, [] { return testkit::run({"/usr/bin/vmstat", "1", "2"}); });
  CpuPercent ours = sample_cpu_percent(roots, std::chrono::seconds(1));
  auto result = vmstat.get();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto lines = testkit::lines(result.out);
  ASSERT_EQ(lines.size(), 4u) << result.out;
  // r b swpd free buff cache si so bi bo in cs us sy id wa st
  auto last = words(lines[3]);
  ASSERT_GE(last.size(), 15u);
  const double their_busy = std::stod(last[12]) + std::stod(last[13]);
  const double our_busy = ours.user + ours.nice + ours.system;
  EXPECT_NEAR(our_busy, their_busy, 15.0) << result.out;
  EXPECT_NEAR(ours.idle, std::stod(last[14]), 15.0) << result.out;
  // One of the processors was spinning all along.
  EXPECT_GE(our_busy, 100.0 / logical_cpu_count(roots) - 15.0);
}

TEST(LiveHost, ProcessLinesMatchPsAux) {
  Child plain({"sleep", "3000.25"});
  Child niced({"nice", "-n", "7", "sleep", "3001.5"});
  Child leader({"sleep", "3002.75"}, /*new_session=*/true);
  Child spaced({"sh", "-c", "sleep 3003; :", "arg with blanks"});
  const std::vector<const Child*> children = {&plain, &niced, &leader, &spaced};
  wait_until_asleep(plain.pid(), "3000.25");
  wait_until_asleep(niced.pid(), "3001.5");
  wait_until_asleep(leader.pid(), "3002.75");
  wait_until_asleep(spaced.pid(), "arg with blanks");
  auto ps = testkit::run({"/usr/bin/ps", "aux"});
  auto ours = read_processes(HostRoots{});
  ASSERT_EQ(ps.exit_code, 0) << ps.err;

  std::map<int, std::vector<std::string>> theirs;  // pid -> 10 columns and the command
  for (const auto& line : testkit::lines(ps.out)) {
    std::istringstream in(line);
    std::vector<std::string> cols(10);
    for (auto& c : cols) in >> c;
    std::string command;
    std::getline(in >> std::ws, command);
    cols.push_back(command);
    if (cols[1] != "PID") theirs[std::stoi(cols[1])] = cols;
  }
  std::map<int, const ProcessInfo*> by_pid;
  for (const auto& p : ours) by_pid[p.pid] = &p;

  int compared = 0;
  for (const auto& [pid, cols] : theirs) {
    const bool ours_started = std::any_of(children.begin(), children.end(),
                                          [&](const Child* c) { return c->pid() == pid; });
    if (!ours_started) continue;
    ASSERT_TRUE(by_pid.count(pid)) << "missing pid " << pid;
    const ProcessInfo& p = *by_pid[pid];
    SCOPED_TRACE(cols[10]);
    EXPECT_EQ(ps_user_column(p.user), cols[0]);
    // A child given processor time on its way to sleep shows a share of its first second that
    // depends on the moment each reader takes its age: only an idle one is held to ps.
    if (cpu_ticks(pid) == 0) {
      EXPECT_EQ(p.cpu, cols[2]);
    }
    EXPECT_EQ(p.mem, cols[3]);
    EXPECT_EQ(std::to_string(p.vsz), cols[4]);
    EXPECT_EQ(std::to_string(p.rss), cols[5]);
    EXPECT_EQ(p.tty, cols[6]);
    EXPECT_EQ(p.stat, cols[7]);
    EXPECT_EQ(p.start, cols[8]);
    EXPECT_EQ(p.time, cols[9]);
    EXPECT_EQ(p.command, cols[10]);
    ++compared;
  }
  EXPECT_GE(compared, 4);

  // Kernel threads show in brackets, as in ps.
  for (const auto& [pid, cols] : theirs)
    if (cols[10] == "[kthreadd]") {
      EXPECT_EQ(by_pid.at(pid)->command, "[kthreadd]");
    }
}

}  // namespace
}  // namespace vela::procfs
