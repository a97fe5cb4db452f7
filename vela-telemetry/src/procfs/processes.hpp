#pragma once
// The process list as `ps aux` shows it, from one walk of <proc>.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "procfs/host_roots.hpp"

namespace vela::procfs {

// One process with the columns of `ps aux`, already as text where ps prints text:
//   user     effective user's name (its number when it has none); ps cuts names longer
//            than 8 characters to 7 and "+" in its column: see ps_user_column
//   cpu      (utime + stime) / (uptime - start) in tenths of a percent, as "%u.%u"
//            (whole percent above 99.9), "0.0" for a process started this very tick
//   mem      resident / MemTotal in tenths of a percent, at most 99.9
//   vsz/rss  KiB (stat's vsize / 1024; rss pages * page size / 1024)
//   tty      "pts/N", "ttyN", "ttySN", "console" or "?"
//   stat     state letter, then "<" (nice < 0) or "N" (nice > 0), "L" (locked pages),
//            "s" (session leader), "l" (more than one thread), "+" (foreground group)
//   start    local start time: "%H:%M" when started today, "%b%d" this year, else "%Y"
//   time     CPU time as "M:SS" (minutes unbounded)
//   command  the full command line, arguments joined by blanks; "[name]" for kernel threads
//            and others without one, with " <defunct>" for zombies
struct ProcessInfo {
  int pid = 0;
  std::uint32_t uid = 0;
  std::string user, cpu, mem;
  std::uint64_t vsz = 0, rss = 0;
  std::string tty, stat, start, time, command;
  std::string name;                 // the kernel's short name (comm)
  double cpu_percent = 0, mem_percent = 0;  // the same shares as numbers, unrounded
};

// Every process, by PID. Processes that end during the walk are left out.
std::vector<ProcessInfo> read_processes(const HostRoots& roots);
// Only these processes, by PID; those that are gone (or never were) are left out.
std::vector<ProcessInfo> read_processes(const HostRoots& roots, std::vector<int> pids);

// The command line as its arguments (split at blanks when a program rewrote it into one text);
// an empty list for kernel threads, nullopt when the process is gone.
std::optional<std::vector<std::string>> read_arguments(const HostRoots& roots, int pid);

// What a process holds open: descriptors on regular files (named by an absolute path, as the
// process's open files are counted), and the inodes of its sockets.
struct ProcessDescriptors {
  int open_files = 0;
  std::vector<std::uint64_t> socket_inodes;
};
// nullopt when the process is gone or its descriptors may not be read (another user's process).
std::optional<ProcessDescriptors> read_descriptors(const HostRoots& roots, int pid);

// The USER column of ps: names longer than 8 characters cut to 7 and "+".
std::string ps_user_column(const std::string& user);

// The whole line ps aux would print (columns separated by single blanks).
std::string ps_aux_line(const ProcessInfo& process);

}  // namespace vela::procfs
