/*
 * Builds ps aux style rows from <proc>. read_processes first reads a HostClock once per walk: tick
 * rate, boot time, uptime, memory total, page size and the current time. read_process then opens
 * each <proc>/<pid> folder and reads stat, status and cmdline relative to that folder, turning
 * them into the text and numbers of a ProcessInfo. A UserNames cache and one text buffer are
 * shared across the whole walk. read_arguments and read_descriptors each inspect a single PID, and
 * ps_aux_line joins a ProcessInfo into one output line.
 */
#include "procfs/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <unordered_map>

#include <fmt/format.h>

#include "procfs/file_reading.hpp"
#include "utils/unique_fd.hpp"

namespace vela::procfs {
namespace {

// What every process line needs from the host, read once per walk.
struct HostClock {
  // Fallback used when sysconf reports no tick rate.
  std::uint64_t hertz = 100;
  std::uint64_t boot_time = 0;       // seconds since the epoch (btime of <proc>/stat)
  std::uint64_t uptime_seconds = 0;  // whole seconds, as ps takes them
  std::uint64_t mem_total_kb = 0;
  std::uint64_t page_kb = 4;
  time_t now = 0;
};

HostClock read_host_clock(const HostRoots& roots) {
  HostClock c;
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz > 0) c.hertz = static_cast<std::uint64_t>(hz);
  c.page_kb = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
  c.now = std::time(nullptr);

  std::string text = detail::read_required(roots.proc / "stat");
  std::string_view v = text;
  while (!v.empty()) {
    std::string_view line = detail::next_line(v);
    // Only the btime line is used, and boot_time stays 0 when that line is absent.
    if (detail::next_word(line) == "btime") c.boot_time = detail::next_u64(line);
  }
  text = detail::read_required(roots.proc / "uptime");
  v = text;
  double uptime = 0;
  detail::parse_double(detail::next_word(v), uptime);
  // Truncated toward zero, so 12345.67 seconds becomes 12345.
  c.uptime_seconds = static_cast<std::uint64_t>(uptime);
  text = detail::read_required(roots.proc / "meminfo");
  v = text;
  while (!v.empty()) {
    std::string_view line = detail::next_line(v);
    // MemTotal is already in kB, the same unit as rss_kb in read_process.
    if (detail::next_word(line) == "MemTotal:") c.mem_total_kb = detail::next_u64(line);
  }
  return c;
}

// Caches uid-to-name results for one walk, numeric fallbacks included, so each uid costs at most
// one passwd lookup. The returned reference stays valid as the map grows, because unordered_map
// never moves its nodes.
class UserNames {
 public:
  const std::string& name(std::uint32_t uid) {
    auto it = names_.find(uid);
    if (it != names_.end()) return it->second;
    passwd pw{};
    passwd* found = nullptr;
    char buffer[4096];
    std::string name;
    // Any of these gives the uid in decimal: a failed lookup, a uid with no entry, or an entry too
    // large for the 4096-byte buffer.
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr)
      name = found->pw_name;
    else
      name = std::to_string(uid);
    return names_.emplace(uid, std::move(name)).first->second;
  }

 private:
  std::unordered_map<std::uint32_t, std::string> names_;
};

std::string tty_name(std::uint64_t tty_nr) {
  if (tty_nr == 0) return "?";
  const unsigned major = ::gnu_dev_major(tty_nr);
  const unsigned minor = ::gnu_dev_minor(tty_nr);
  // Majors 136..143 each carry 256 minors, so major 137 with minor 5 gives pts/261.
  if (major >= 136 && major <= 143) return fmt::format("pts/{}", minor + (major - 136) * 256);
  // For major 4, minors below 64 print as ttyN and higher ones as ttyS(minor-64), so minor 65
  // gives ttyS1.
  if (major == 4) return minor < 64 ? fmt::format("tty{}", minor) : fmt::format("ttyS{}", minor - 64);
  if (major == 5 && minor == 1) return "console";
  return "?";
}

std::string start_text(const HostClock& clock, std::uint64_t start_ticks) {
  // Start ticks become whole seconds after boot, which are added to btime.
  const time_t started = static_cast<time_t>(clock.boot_time + start_ticks / clock.hertz);
  tm today{}, then{};
  ::localtime_r(&clock.now, &today);
  ::localtime_r(&started, &then);
  const char* format = "%H:%M";
  // Today prints hour and minute. Another day of this year prints the month abbreviation and the
  // day. Another year prints only the year, and that test comes last so it overrides the others.
  if (today.tm_yday != then.tm_yday) format = "%b%d";
  if (today.tm_year != then.tm_year) format = "%Y";
  char out[32];
  std::size_t n = std::strftime(out, sizeof out, format, &then);
  return std::string(out, n);
}

// Tenths of a percent as ps prints them.
std::string tenths_text(std::uint64_t tenths) {
  // Above 999 tenths the decimal is dropped: 1234 gives "123", while 57 gives "5.7".
  if (tenths > 999) return fmt::format("{}", tenths / 10);
  return fmt::format("{}.{}", tenths / 10, tenths % 10);
}

std::string command_text(std::string_view cmdline, std::string_view comm, char state) {
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  std::string out;
  // With no command line, the name from stat is shown in brackets.
  if (cmdline.empty()) {
    out.reserve(comm.size() + 2);
    out += '[';
    out += comm;
    out += ']';
  } else {
    out.assign(cmdline);
    for (char& c : out) {
      // NUL separators between arguments become blanks, and other control bytes become '?', so the
      // text of one process cannot break the line layout.
      if (c == '\0') c = ' ';
      else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
  }
  if (state == 'Z') out += " <defunct>";
  return out;
}

// "Key:\tvalue ..." -> the `index`-th word of the value.
std::string_view status_field(std::string_view status, std::string_view key, int index = 0) {
  while (!status.empty()) {
    std::string_view line = detail::next_line(status);
    // The ':' check stops a key from matching a longer key sharing its prefix. Example: with
    // "Uid:\t1000\t1001\t1001\t1001", index 1 gives "1001". A key that is absent gives an empty
    // view.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      for (int i = 0; i < index; ++i) detail::next_word(line);
      return detail::next_word(line);
    }
  }
  return {};
}

// One process; false when it is gone or its files make no sense.
bool read_process(int proc_fd, const char* pid_name, const HostClock& clock, UserNames& users,
                  std::string& buffer, ProcessInfo& p) {
  // Every later read goes through this folder descriptor, which UniqueFd closes on each return
  // path.
  const utils::UniqueFd process_folder(::openat(proc_fd, pid_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!process_folder) return false;
  const int fd = process_folder.get();

  if (!detail::read_whole_file(fd, "stat", buffer)) return false;
  // "pid (comm) state ...": comm may hold blanks and parentheses, so cut at the last ')'.
  std::size_t open = buffer.find('(');
  std::size_t close = buffer.rfind(')');
  // Without both parentheses, in the right order, the stat text is unusable and the process is
  // dropped.
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  p.name.assign(buffer, open + 1, close - open - 1);
  std::string_view rest = std::string_view(buffer).substr(close + 1);
  std::string_view state_word = detail::next_word(rest);
  if (state_word.empty()) return false;
  const char state = state_word.front();
  // Fields 4 (ppid) to 24 (rss) of proc(5). tpgid is -1 without a terminal: it then stays 0.
  std::uint64_t f[21] = {};
  long long nice = 0;
  // f[i] holds proc(5) field i + 4: f[10] utime (14), f[11] stime (15), f[16] threads (20), f[18]
  // starttime (22), f[19] vsize, f[20] rss. nice, field 19, is signed and is parsed separately.
  for (int i = 0; i < 21; ++i) {
    std::string_view word = detail::next_word(rest);
    if (i == 15) {  // nice
      detail::parse_number(word, nice);
      continue;
    }
    detail::parse_number(word, f[i]);
  }
  const std::uint64_t pgrp = f[1], session = f[2], tty_nr = f[3], tpgid = f[4];
  const std::uint64_t utime = f[10], stime = f[11], threads = f[16], start_ticks = f[18];
  const std::uint64_t vsize = f[19], rss_pages = f[20];

  std::string status;
  if (!detail::read_whole_file(fd, "status", status)) return false;
  // "Uid: real effective saved fs": ps shows the effective user.
  if (!detail::parse_number(status_field(status, "Uid", 1), p.uid)) return false;
  // Starts from stat, taking RSS pages times page size in kB and vsize bytes over 1024. The status
  // lines are then read over these.
  std::uint64_t locked_kb = 0, rss_kb = rss_pages * clock.page_kb, vsz_kb = vsize / 1024;
  detail::parse_number(status_field(status, "VmLck"), locked_kb);
  detail::parse_number(status_field(status, "VmRSS"), rss_kb);
  detail::parse_number(status_field(status, "VmSize"), vsz_kb);

  // buffer now takes cmdline, so all use of the stat text must come before this line. The name was
  // already copied out.
  if (!detail::read_whole_file(fd, "cmdline", buffer)) return false;

  p.pid = std::atoi(pid_name);
  p.user = users.name(p.uid);
  p.vsz = vsz_kb;
  p.rss = rss_kb;

  const std::uint64_t cpu_ticks = utime + stime;
  const std::uint64_t started = start_ticks / clock.hertz;
  // A process started within the current second, or after the rounded uptime, gets elapsed 0. Its
  // CPU figure is then 0 instead of a division by zero.
  const std::uint64_t elapsed = clock.uptime_seconds > started ? clock.uptime_seconds - started : 0;
  // Example: 500 ticks at 100 Hz over 50 s gives 500*1000/100/50 = 100 tenths, printed as "10.0".
  std::uint64_t cpu_tenths = elapsed ? cpu_ticks * 1000 / clock.hertz / elapsed : 0;
  p.cpu = tenths_text(cpu_tenths);
  p.cpu_percent = elapsed ? static_cast<double>(cpu_ticks) * 100.0 /
                                static_cast<double>(clock.hertz) / static_cast<double>(elapsed)
                          : 0.0;
  std::uint64_t mem_tenths = clock.mem_total_kb ? rss_kb * 1000 / clock.mem_total_kb : 0;
  // Capped at 999 so mem never prints above "99.9". Example: an RSS of 204800 kB out of 2048000 kB
  // gives 100 tenths, "10.0".
  p.mem = tenths_text(std::min<std::uint64_t>(mem_tenths, 999));
  p.mem_percent = clock.mem_total_kb ? static_cast<double>(rss_kb) * 100.0 /
                                           static_cast<double>(clock.mem_total_kb)
                                     : 0.0;
  p.tty = tty_name(tty_nr);

  p.stat.assign(1, state);
  // The flags follow ps: '<' for negative nice, 'N' for positive nice, 'L' for locked memory, 's'
  // for a session leader and 'l' for several threads.
  if (nice < 0) p.stat += '<';
  else if (nice > 0) p.stat += 'N';
  if (locked_kb > 0) p.stat += 'L';
  if (session == static_cast<std::uint64_t>(p.pid)) p.stat += 's';
  if (threads > 1) p.stat += 'l';
  // tpgid is -1 (unparsed, 0 here) for processes without a terminal.
  if (pgrp == tpgid && tpgid != 0) p.stat += '+';

  p.start = start_text(clock, start_ticks);
  const std::uint64_t cpu_seconds = cpu_ticks / clock.hertz;
  // CPU time as minutes and two-digit seconds, so 125 s gives "2:05".
  p.time = fmt::format("{}:{:02}", cpu_seconds / 60, cpu_seconds % 60);
  p.command = command_text(buffer, p.name, state);
  return true;
}

}  // namespace

std::vector<ProcessInfo> read_processes(const HostRoots& roots) {
  const HostClock clock = read_host_clock(roots);
  std::vector<ProcessInfo> processes;
  DIR* proc = ::opendir(roots.proc.c_str());
  if (proc == nullptr) throw ProcfsError("cannot read " + roots.proc.string());
  const int proc_fd = ::dirfd(proc);
  UserNames users;
  std::string buffer;
  while (dirent* entry = ::readdir(proc)) {
    int pid = 0;
    if (!detail::parse_number(std::string_view(entry->d_name), pid) || pid <= 0) continue;
    ProcessInfo p;
    // A process that vanished after readdir makes read_process return false and is left out.
    if (read_process(proc_fd, entry->d_name, clock, users, buffer, p)) processes.push_back(std::move(p));
  }
  ::closedir(proc);
  // readdir order is unspecified, so the list is sorted by PID.
  std::sort(processes.begin(), processes.end(),
            [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return processes;
}

std::vector<ProcessInfo> read_processes(const HostRoots& roots, std::vector<int> pids) {
  const HostClock clock = read_host_clock(roots);
  // Sorting and removing duplicates makes the result ascending, with each PID once. Unknown,
  // vanished or non-positive PIDs are simply absent.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  std::vector<ProcessInfo> processes;
  // A plain descriptor is enough here because nothing is listed; read_process only uses it with
  // openat.
  const int proc_fd = ::open(roots.proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) throw ProcfsError("cannot read " + roots.proc.string());
  UserNames users;
  std::string buffer;
  for (int pid : pids) {
    if (pid <= 0) continue;
    ProcessInfo p;
    if (read_process(proc_fd, std::to_string(pid).c_str(), clock, users, buffer, p)) processes.push_back(std::move(p));
  }
  ::close(proc_fd);
  return processes;
}

std::optional<std::vector<std::string>> read_arguments(const HostRoots& roots, int pid) {
  std::string text;
  const std::string file = roots.proc.string() + "/" + std::to_string(pid) + "/cmdline";
  if (!detail::read_whole_file(file.c_str(), text)) return std::nullopt;
  std::vector<std::string> arguments;
  // An empty cmdline gives an empty list, while nullopt means the file could not be read at all.
  if (text.empty()) return arguments;
  // Programs that rewrite their command line ("sshd: user [priv]") often leave one argument
  // with blanks in it, or no NUL at all: their words are then the blank-separated ones.
  char separator = text.back() == '\0' ? '\0' : ' ';
  std::string_view rest = text;
  if (rest.back() == separator) rest.remove_suffix(1);
  // One trailing separator is removed. If the text ended in NUL but holds no other NUL and does
  // contain blanks, it is split on blanks instead: "sshd: user [priv]\0" gives "sshd:", "user" and
  // "[priv]".
  if (separator == '\0' && rest.find('\0') == std::string_view::npos && rest.find(' ') != std::string_view::npos)
    separator = ' ';
  for (;;) {
    const std::size_t end = rest.find(separator);
    // Adjacent separators give empty arguments: "a\0\0b\0" gives "a", "" and "b".
    arguments.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return arguments;
}

std::optional<ProcessDescriptors> read_descriptors(const HostRoots& roots, int pid) {
  const std::string fd_dir = roots.proc.string() + "/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(fd_dir.c_str());
  if (fds == nullptr) return std::nullopt;  // gone, or not ours to read
  const int dir_fd = ::dirfd(fds);
  ProcessDescriptors found;
  char link[PATH_MAX];
  while (dirent* entry = ::readdir(fds)) {
    int fd = 0;
    if (!detail::parse_number(std::string_view(entry->d_name), fd)) continue;
    const ssize_t n = ::readlinkat(dir_fd, entry->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    const std::string_view target(link, static_cast<std::size_t>(n));
    // A socket link goes into socket_inodes and is never counted as a file.
    if (const std::uint64_t inode = detail::socket_link_inode(target)) {
      found.socket_inodes.push_back(inode);
      continue;
    }
    // Files are named by their path; pipes, sockets and anonymous objects are not.
    struct stat st{};
    // fstatat follows the link, so a target counts only if it is a regular file at the time of the
    // call. front() has a character to read because n > 0.
    if (target.front() == '/' && ::fstatat(dir_fd, entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
      ++found.open_files;
  }
  ::closedir(fds);
  return found;
}

std::string ps_user_column(const std::string& user) {
  if (user.size() <= 8) return user;
  // A name longer than 8 characters keeps its first 7 and adds '+': "postgresql" gives "postgre+".
  return user.substr(0, 7) + "+";
}

std::string ps_aux_line(const ProcessInfo& p) {
  // Fields are joined by single blanks, with no column padding, in ps aux column order.
  return fmt::format("{} {} {} {} {} {} {} {} {} {} {}", ps_user_column(p.user), p.pid, p.cpu, p.mem,
                     p.vsz, p.rss, p.tty, p.stat, p.start, p.time, p.command);
}

}  // namespace vela::procfs
