/*
 * Builds a fake /proc tree in a temporary folder and checks that read_processes turns it into ps
 * aux style columns, and that ps_user_column shortens user names. In SetUp the ProcessList fixture
 * writes the system-wide stat, uptime and meminfo files. The add method writes one process's stat,
 * status and cmdline, and then read_processes is called with roots pointing at the fake tree. The
 * fake files hold times in clock ticks, so the tests build them from HZ to stand for whole
 * seconds.
 */
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "procfs/processes.hpp"
#include "testkit/temp_dir.hpp"

namespace vela::procfs {
namespace {

// Ticks per second as the running system reports it. Every tick count below is seconds times this
// value, so the expected seconds do not depend on the machine.
const std::uint64_t HZ = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
constexpr std::uint64_t UPTIME = 40000000;  // about 463 days

struct Stat {
  int pid;
  std::string comm;
  char state;
  std::uint64_t pgrp, session, tty_nr;
  long long tpgid;
  std::uint64_t utime, stime;
  long long nice;
  std::uint64_t threads, start_ticks, vsize, rss_pages;
};

// Writes one /proc/<pid>/stat line: the comm goes in parentheses, the fields a test varies come
// from s, and the rest are fixed filler. A comm that itself holds parentheses and spaces, as in
// the odd case below, is written as is.
std::string stat_line(const Stat& s) {
  return std::to_string(s.pid) + " (" + s.comm + ") " + s.state + " 1 " + std::to_string(s.pgrp) + " " +
         std::to_string(s.session) + " " + std::to_string(s.tty_nr) + " " + std::to_string(s.tpgid) +
         " 4194560 100 0 0 0 " + std::to_string(s.utime) + " " + std::to_string(s.stime) + " 0 0 20 " +
         std::to_string(s.nice) + " " + std::to_string(s.threads) + " 0 " + std::to_string(s.start_ticks) +
         " " + std::to_string(s.vsize) + " " + std::to_string(s.rss_pages) +
         " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
}

// Formats t as local time. strftime returns the number of characters it wrote, so the string holds
// exactly the formatted text.
std::string local_text(time_t t, const char* format) {
  tm parts{};
  localtime_r(&t, &parts);
  char out[32];
  return std::string(out, strftime(out, sizeof out, format, &parts));
}

class ProcessList : public ::testing::Test {
 protected:
  testkit::TempDir dir{"procfs-ps"};
  HostRoots roots{dir / "proc", dir / "sys", dir / "log", {}};
  // Boot is placed UPTIME seconds before now, so btime in /proc/stat and /proc/uptime describe the
  // same boot.
  time_t boot = std::time(nullptr) - static_cast<time_t>(UPTIME);

  void SetUp() override {
    dir.write("proc/stat", "cpu 1 2 3 4\nbtime " + std::to_string(boot) + "\n");
    dir.write("proc/uptime", std::to_string(UPTIME) + ".75 100.00\n");
    dir.write("proc/meminfo", "MemTotal: 1000000 kB\nMemFree: 1000 kB\n");
  }

  // Each process is one folder named after its pid. cmdline holds NUL-separated arguments, so
  // callers pass a std::string with an explicit length to keep the embedded NULs.
  void add(const Stat& s, const std::string& status, const std::string& cmdline) {
    const std::string base = "proc/" + std::to_string(s.pid) + "/";
    dir.write(base + "stat", stat_line(s));
    dir.write(base + "status", status);
    dir.write(base + "cmdline", cmdline);
  }
};

TEST_F(ProcessList, ColumnsLikePsAux) {
  // init: long-running, 12.35 % of its life on the CPU, session leader without a terminal.
  add({1, "systemd", 'S', 1, 1, 0, -1, 4940000 * HZ, 0, 0, 1, HZ, 170000 * 1024, 2500},
      "Name:\tsystemd\nUid:\t0\t0\t0\t0\nVmSize:\t  170000 kB\nVmLck:\t       0 kB\nVmRSS:\t   10000 kB\n",
      std::string("/sbin/init\0splash\0", 18));
  // A kernel thread: no command line, no memory.
  add({2, "kthreadd", 'S', 0, 0, 0, -1, 0, 0, 0, 1, 2 * HZ, 0, 0}, "Name:\tkthreadd\nUid:\t0\t0\t0\t0\n", "");
  // Started a minute ago on pts/3 in the foreground, raised priority, locked pages, four
  // threads, 120 s of CPU in 60 s; real user 1000 but effective root; odd name and a tab.
  add({3456, "my (odd) name", 'R', 3456, 3000, makedev(136, 3), 3456, 100 * HZ, 20 * HZ, -5, 4,
       (UPTIME - 60) * HZ, 2048 * 1024, 10},
      "Name:\tx\nUid:\t1000\t0\t0\t0\nVmSize:\t    2048 kB\nVmLck:\t       4 kB\nVmRSS:\t      40 kB\n",
      std::string("python3\0-c\0a\tb\0", 15));
  // A zombie with low priority on tty1.
  add({4000, "sh", 'Z', 4000, 3000, makedev(4, 1), 1, 0, 0, 5, 1, (UPTIME - 60) * HZ, 0, 0},
      "Name:\tsh\nUid:\t0\t0\t0\t0\n", "");
  // Gone mid-walk: its folder is still listed, its files are not.
  std::filesystem::create_directories(dir / "proc/5000");
  std::filesystem::create_directories(dir / "proc/self");
  dir.write("proc/self/stat", "garbage");

  auto list = read_processes(roots);
  ASSERT_EQ(list.size(), 4u);

  // Entries come back in pid order, without 5000 and self. Init started one second after boot, so
  // it has run 39999999 s. 4940000 s of CPU over that time is 12.35 %, shown as 12.3. An RSS of
  // 10000 kB out of 1000000 kB MemTotal is 1.0 %. 4940000 s is 82333 minutes 20 seconds, hence
  // 82333:20. It started more than a year ago, so its start column shows only the year.
  const ProcessInfo& init = list[0];
  EXPECT_EQ(init.pid, 1);
  EXPECT_EQ(init.user, "root");
  EXPECT_EQ(init.cpu, "12.3");
  EXPECT_EQ(init.mem, "1.0");
  EXPECT_EQ(init.vsz, 170000u);
  EXPECT_EQ(init.rss, 10000u);
  EXPECT_EQ(init.tty, "?");
  // S comes from the state field; s is added because its session id equals its pid.
  EXPECT_EQ(init.stat, "Ss");
  EXPECT_EQ(init.start, local_text(boot + 1, "%Y"));
  EXPECT_EQ(init.time, "82333:20");
  EXPECT_EQ(init.command, "/sbin/init splash");
  EXPECT_EQ(init.name, "systemd");

  const ProcessInfo& kthread = list[1];
  EXPECT_EQ(kthread.command, "[kthreadd]");
  EXPECT_EQ(kthread.stat, "S");
  EXPECT_EQ(kthread.vsz, 0u);
  EXPECT_EQ(kthread.rss, 0u);
  EXPECT_EQ(kthread.cpu, "0.0");
  EXPECT_EQ(kthread.mem, "0.0");
  EXPECT_EQ(kthread.time, "0:00");

  // The name comes from the comm in stat, not from the Name line x in status. Its status has real
  // uid 1000 and effective uid 0; user and uid follow the effective one.
  const ProcessInfo& odd = list[2];
  EXPECT_EQ(odd.name, "my (odd) name");
  EXPECT_EQ(odd.user, "root");
  EXPECT_EQ(odd.uid, 0u);
  // makedev(136, 3) is shown as pts/3, and the zombie's makedev(4, 1) as tty1.
  EXPECT_EQ(odd.tty, "pts/3");
  // R is the state, < is for nice -5, L for the 4 kB of locked memory, l for more than one thread,
  // and + because tpgid equals the process group 3456. There is no s because session 3000 is not
  // its pid.
  EXPECT_EQ(odd.stat, "R<Ll+");
  EXPECT_EQ(odd.cpu, "200");  // above 99.9: whole percent
  EXPECT_DOUBLE_EQ(odd.cpu_percent, 200.0);
  EXPECT_EQ(odd.time, "2:00");
  EXPECT_EQ(odd.command, "python3 -c a?b");
  const time_t odd_start = boot + static_cast<time_t>(UPTIME - 60);
  const time_t now = std::time(nullptr);
  tm a{}, b{};
  localtime_r(&odd_start, &a);
  localtime_r(&now, &b);
  // It started 60 s ago. The expected format is hours and minutes when that falls on the same day
  // of the year as now, and month and day otherwise.
  EXPECT_EQ(odd.start, local_text(odd_start, a.tm_yday == b.tm_yday ? "%H:%M" : "%b%d"));

  const ProcessInfo& zombie = list[3];
  EXPECT_EQ(zombie.command, "[sh] <defunct>");
  EXPECT_EQ(zombie.stat, "ZN");  // low priority, not a session leader
  EXPECT_EQ(zombie.tty, "tty1");
}

// ps_user_column keeps names of up to eight characters and cuts longer ones to seven followed by a
// plus sign.
TEST(PsColumns, LongUserNamesAreCutLikePs) {
  EXPECT_EQ(ps_user_column("root"), "root");
  EXPECT_EQ(ps_user_column("abcdefgh"), "abcdefgh");
  EXPECT_EQ(ps_user_column("systemd-network"), "systemd+");
}

}  // namespace
}  // namespace vela::procfs
