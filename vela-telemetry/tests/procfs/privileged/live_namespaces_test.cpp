// Sockets in a private network namespace against ss, and a loop-mounted ext4 image in a private
// mount namespace against df. Each check runs in a forked child that enters the namespace and
// reports what differed through a pipe, so the test process itself never changes namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "procfs/disks.hpp"
#include "procfs/network.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace vela::procfs {
namespace {

// Runs `body` in a child that first unshares `flags`; returns the child's complaints ("" when
// all matched). A child that cannot unshare reports "skip: ...".
std::string in_namespace(int flags, const std::function<std::string()>& body) {
  // The child writes its report into this pipe, since nothing else it holds survives its exit.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string report;
    // A failed unshare, such as one refused for lack of privilege, gets the skip: prefix so the
    // test is skipped instead of failed.
    if (unshare(flags) != 0) {
      report = std::string("skip: unshare: ") + strerror(errno);
    } else {
      // An exception must not escape into the forked copy of the test runner; its message becomes
      // the report instead.
      try {
        report = body();
      } catch (const std::exception& e) {
        report = std::string("exception: ") + e.what();
      }
    }
    (void)!write(fds[1], report.data(), report.size());
    // _exit skips exit handlers and stdio flushing, so the forked copy of the test process does
    // not run them a second time.
    _exit(0);
  }
  // The parent has to close its own write end, or the read loop would never see end of file.
  close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal or exiting non-zero makes the report non-empty, so the check fails
  // even if the child wrote nothing.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " child died";
  return report;
}

// rfind at position 0 tests only for the prefix; an empty report passes, and any other text fails
// with that text shown.
#define RUN_IN_NAMESPACE(flags, body)                                    \
  do {                                                                   \
    std::string report = in_namespace(flags, body);                      \
    if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;           \
    EXPECT_EQ(report, "");                                               \
  } while (0)

// Loopback starts down in a new network namespace; the flags are read first so that adding IFF_UP
// keeps the others.
bool loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  ok = ok && ioctl(s, SIOCSIFFLAGS, &req) == 0;
  close(s);
  return ok;
}

// The zeroed address leaves port 0, so the kernel picks a free port; -1 means bind or listen
// failed.
int tcp_listener(int family) {
  int s = socket(family, SOCK_STREAM, 0);
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(s, 64) != 0) return -1;
  return s;
}

int connect_to(int listener, int* accepted) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int c = socket(addr.ss_family, SOCK_STREAM, 0);
  if (connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) return -1;
  *accepted = accept(listener, nullptr, nullptr);
  return c;
}

std::string ss_state(std::string name) {
  static const std::map<std::string, std::string> names = {
      {"ESTAB", "ESTABLISHED"},   {"TIME-WAIT", "TIME_WAIT"}, {"FIN-WAIT-1", "FIN_WAIT1"},
      {"FIN-WAIT-2", "FIN_WAIT2"}, {"CLOSE-WAIT", "CLOSE_WAIT"}, {"SYN-SENT", "SYN_SENT"},
      {"SYN-RECV", "SYN_RECV"},   {"LAST-ACK", "LAST_ACK"},   {"UNCONN", "CLOSE"}};
  auto it = names.find(name);
  // Names not in the table, such as LISTEN, already match linux_state_name and pass through
  // unchanged.
  return it == names.end() ? name : it->second;
}

// "127.0.0.1:80", "[::1]:80", peers of listeners "0.0.0.0:*" and "[::]:*", as ss -n prints.
std::string endpoint(const std::string& ip, std::uint16_t port, bool v6) {
  std::string host = ip.empty() ? (v6 ? "::" : "0.0.0.0") : ip;
  if (v6) host = "[" + host + "]";
  return host + ":" + (ip.empty() && port == 0 ? std::string("*") : std::to_string(port));
}

std::string compare_with_ss() {
  if (!loopback_up()) return "skip: cannot raise lo";
  std::vector<int> keep;
  int l4 = tcp_listener(AF_INET), l6 = tcp_listener(AF_INET6);
  if (l4 < 0 || l6 < 0) return "listeners failed";
  keep.insert(keep.end(), {l4, l6});
  // i = 0 and 2 connect to the IPv4 listener and i = 1 to the IPv6 one, giving six established
  // ends, client and server.
  for (int i = 0; i < 3; ++i) {  // established pairs, both families
    int a = -1;
    keep.push_back(connect_to(i % 2 ? l6 : l4, &a));
    keep.push_back(a);
  }
  {
    // Client closes, server keeps its end: FIN_WAIT2 and CLOSE_WAIT.
    int a = -1;
    // c is closed and never kept, yet the kernel holds it in FIN_WAIT2 while the accepted end a
    // stays in CLOSE_WAIT.
    int c = connect_to(l4, &a);
    keep.push_back(a);
    shutdown(c, SHUT_RDWR);
    close(c);
    // Client closes first, then the server: the client's end lingers in TIME_WAIT.
    int a2 = -1;
    int c2 = connect_to(l6, &a2);
    close(c2);
    char byte;
    (void)!read(a2, &byte, 1);  // wait for the FIN
    // Closing a2 only after the client's FIN arrived leaves the client end, which closed first, in
    // TIME_WAIT.
    close(a2);
  }
  // UDP: one bound only, one "connected" (kernel state 01): ss -t lists neither, we count neither.
  int u1 = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(u1, reinterpret_cast<sockaddr*>(&any), sizeof any);
  int u2 = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 peer{};
  peer.sin6_family = AF_INET6;
  peer.sin6_addr = in6addr_loopback;
  peer.sin6_port = htons(9);
  connect(u2, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  keep.insert(keep.end(), {u1, u2});

  // Settled states: wait until no socket is in a passing state.
  const HostRoots roots;
  // Waits at most 200 rounds of 10 ms, about two seconds, for FIN_WAIT1 and LAST_ACK to drain,
  // then compares anyway.
  for (int i = 0; i < 200; ++i) {
    auto c = count_tcp_states(roots);
    if (c[static_cast<int>(TcpState::fin_wait1)] == 0 && c[static_cast<int>(TcpState::last_ack)] == 0) break;
    usleep(10000);
  }

  std::ostringstream problems;
  TcpStateCounts counts = count_tcp_states(roots);
  // -t TCP only, -a listeners too, -n numeric addresses and ports, -H no header line, so every
  // line is one socket.
  auto ss = testkit::run({"/usr/bin/ss", "-tanH"});
  if (ss.exit_code != 0) return "ss failed: " + ss.err;
  std::map<std::string, std::uint64_t> theirs, ours;
  std::multiset<std::string> their_tcp;
  for (const auto& line : testkit::lines(ss.out)) {
    std::istringstream in(line);
    std::string state, rq, sq, local, remote;
    in >> state >> rq >> sq >> local >> remote;
    ++theirs[ss_state(state)];
    their_tcp.insert(ss_state(state) + " " + local + " " + remote);
  }
  // State 0 is no TCP state; only nonzero counts are entered, matching ss, which lists only states
  // present.
  for (int s = 1; s <= TCP_STATE_MAX; ++s)
    if (counts[static_cast<std::size_t>(s)]) ours[std::string(linux_state_name(static_cast<TcpState>(s)))] = counts[static_cast<std::size_t>(s)];
  if (ours != theirs) problems << "counts differ from ss -tan:\n" << ss.out << "\n";
  // Two listeners, six established ends, and one each of FIN_WAIT2, CLOSE_WAIT and TIME_WAIT from
  // the half-closed pairs.
  const std::map<std::string, std::uint64_t> expected = {
      {"LISTEN", 2}, {"ESTABLISHED", 6}, {"FIN_WAIT2", 1}, {"CLOSE_WAIT", 1}, {"TIME_WAIT", 1}};
  if (ours != expected) problems << "not the sockets the test made\n";

  // Every socket's endpoints and state as ss prints them.
  std::multiset<std::string> our_tcp, our_udp, their_udp;
  const auto sockets = read_sockets(roots);
  for (const Socket& s : sockets) {
    const bool v6 = s.kind == SocketKind::tcp6 || s.kind == SocketKind::udp6;
    std::string line = endpoint(s.local_ip, s.local_port, v6) + " " + endpoint(s.remote_ip, s.remote_port, v6);
    // A socket with a state is TCP; a stateless one is UDP, the connected u2 included.
    if (s.state) our_tcp.insert(std::string(linux_state_name(*s.state)) + " " + line);
    else our_udp.insert(line);
  }
  if (our_tcp != their_tcp) {
    problems << "tcp endpoints differ; ours:\n";
    for (const auto& e : our_tcp) problems << "  " << e << "\n";
  }
  auto ssu = testkit::run({"/usr/bin/ss", "-uanH"});
  for (const auto& line : testkit::lines(ssu.out)) {
    std::istringstream in(line);
    std::string state, rq, sq, local, remote;
    in >> state >> rq >> sq >> local >> remote;
    their_udp.insert(local + " " + remote);
  }
  if (our_udp != their_udp) problems << "udp endpoints differ:\n" << ssu.out << "\n";

  // Each descriptor the child holds maps back to it through the owner walk.
  auto owners = socket_owners(roots);
  // keep holds only descriptors still open in this child, so each inode must map to getpid and to
  // that same descriptor number.
  for (int fd : keep) {
    struct stat st {};
    fstat(fd, &st);
    auto it = owners.find(st.st_ino);
    if (it == owners.end() || it->second.pid != getpid() || it->second.fd != fd)
      problems << "owner of fd " << fd << " not found\n";
  }
  for (int fd : keep) close(fd);
  return problems.str();
}

TEST(LiveNamespaces, SocketsMatchSsInAPrivateNetworkNamespace) {
  RUN_IN_NAMESPACE(CLONE_NEWNET, compare_with_ss);
}

std::string compare_with_df(const std::filesystem::path& image, const std::filesystem::path& work) {
  // Making every mount below / private keeps the loop, bind and tmpfs mounts from spreading out of
  // this mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private mounts";
  // The mount point's name holds a space, which the kernel's mount table prints escaped, so it
  // matches mnt only once unescaped.
  const auto mnt = work / "ext4 mount", bound = work / "bound", scratch = work / "scratch";
  for (const auto& d : {mnt, bound, scratch}) std::filesystem::create_directories(d);
  auto m = testkit::run({"/usr/bin/mount", "-o", "loop", image.string(), mnt.string()});
  if (m.exit_code != 0) return "skip: loop mount: " + m.err;
  testkit::write_file(mnt / "data.bin", std::string(3 * 1024 * 1024, 'd'));
  std::filesystem::create_directories(mnt / "sub");
  // Binding a folder of the same filesystem elsewhere must not show up as a second partition.
  if (mount((mnt / "sub").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind failed";
  // tmpfs has no backing device and must be left out of the list.
  if (mount("tmpfs", scratch.c_str(), "tmpfs", 0, "size=1m") != 0) return "tmpfs failed";
  sync();

  std::ostringstream problems;
  const auto partitions = read_disk_partitions(HostRoots{});
  // -B1 reports bytes so the totals compare exactly; the columns are size, used, available and
  // percent.
  auto df = testkit::run({"/usr/bin/df", "-B1", "--output=size,used,avail,pcent", mnt.string()});
  if (df.exit_code != 0) return "df failed: " + df.err;
  const DiskPartition* ours = nullptr;
  for (const auto& p : partitions) {
    if (p.mount.mountpoint == mnt) ours = &p;
    if (p.mount.mountpoint == bound) problems << "bind mount listed again\n";
    if (p.mount.mountpoint == scratch) problems << "tmpfs listed\n";
  }
  if (!ours) return "loop mount not listed";
  if (ours->mount.fstype != "ext4" || ours->mount.device.rfind("/dev/loop", 0) != 0)
    problems << "device/fstype: " << ours->mount.device << " " << ours->mount.fstype << "\n";
  // The first line is df's header, the second the mount's row.
  auto row = testkit::lines(df.out).at(1);
  std::istringstream in(row);
  std::uint64_t size = 0, used = 0, avail = 0;
  std::string pcent;
  in >> size >> used >> avail >> pcent;
  // Sizes must equal df's exactly; df rounds its percent up, so ours, rounded up, may differ by at
  // most one point.
  if (!ours->usage || ours->usage->total != size || ours->usage->used != used || ours->usage->free != avail)
    problems << "usage differs from df: " << row << "\n";
  else if (std::fabs(std::ceil(ours->usage->percent) - std::stod(pcent)) > 1.0)
    problems << "percent " << ours->usage->percent << " vs " << pcent << "\n";
  // ext4 caps a file name at 255 bytes.
  if (ours->maxfile != 255) problems << "maxfile\n";
  if (!ours->maxpath || *ours->maxpath < 255) problems << "maxpath\n";
  return problems.str();
}

TEST(LiveNamespaces, LoopMountedExt4MatchesDfInAPrivateMountNamespace) {
  testkit::TempDir dir("procfs-df");
  const auto image = dir / "disk.img";
  ASSERT_EQ(testkit::run({"/usr/bin/truncate", "-s", "64M", image.string()}).exit_code, 0);
  auto mkfs = testkit::run({"/usr/sbin/mkfs.ext4", "-q", "-F", image.string()});
  // A machine without a working mkfs.ext4 skips the test instead of failing it.
  if (mkfs.exit_code != 0) GTEST_SKIP() << "mkfs.ext4: " << mkfs.err;
  // The comparison runs in a child with its own mount namespace, so none of its mounts is seen
  // outside that child.
  RUN_IN_NAMESPACE(CLONE_NEWNS, [&] { return compare_with_df(image, dir.path()); });
}

}  // namespace
}  // namespace vela::procfs
