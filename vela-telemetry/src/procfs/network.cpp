/*
 * Parses the kernel's socket tables into Socket records, counts TCP sockets by state, finds which
 * processes hold which socket inodes, and totals interface traffic. list_sockets and
 * count_tcp_states each read the tables through one buffer that they reuse. list_sockets hands
 * each table to parse_socket_table, which drops repeated inodes, while count_tcp_states reads only
 * the state column. schema_state_counts turns the counts per state number into named counts.
 * socket_owners walks every process's descriptor links to map each inode, which matches
 * Socket::inode, to its owner.
 */
#include "procfs/network.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>

#include "procfs/file_reading.hpp"

namespace vela::procfs {
namespace {

// This order is the order of sockets in list_sockets' result: tcp4, then tcp6, udp4 and udp6.
constexpr SocketKind ALL_KINDS[] = {SocketKind::tcp4, SocketKind::tcp6, SocketKind::udp4,
                                    SocketKind::udp6};

bool is_v6(SocketKind kind) { return kind == SocketKind::tcp6 || kind == SocketKind::udp6; }

// "0100007F:0035" -> ("127.0.0.1", 53). The kernel prints each 32-bit word of the address as
// a number in host order, so the words are stored back as read.
bool parse_endpoint(std::string_view word, bool v6, std::string& ip, std::uint16_t& port) {
  std::size_t colon = word.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = word.substr(0, colon);
  // The port is the hex after the colon, so "0035" gives 53. The address must be 8 hex digits for
  // IPv4 or 32 for IPv6, or the entry is refused.
  if (!detail::parse_number(word.substr(colon + 1), port, 16)) return false;
  std::uint32_t words[4] = {0, 0, 0, 0};
  const std::size_t count = v6 ? 4 : 1;
  if (hex.size() != count * 8) return false;
  bool any = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!detail::parse_number(hex.substr(i * 8, 8), words[i], 16)) return false;
    any = any || words[i] != 0;
  }
  if (!any && port == 0) {  // an unbound remote end
    ip.clear();
    return true;
  }
  char text[INET6_ADDRSTRLEN];
  if (v6) {
    in6_addr addr{};
    // The four words are copied whole into in6_addr, so they keep the byte layout they had in
    // memory.
    std::memcpy(&addr, words, sizeof addr);
    ::inet_ntop(AF_INET6, &addr, text, sizeof text);
  } else {
    in_addr addr{};
    addr.s_addr = words[0];
    ::inet_ntop(AF_INET, &addr, text, sizeof text);
  }
  ip = text;
  return true;
}

// Counts the state column of one table; returns false when it cannot be read.
bool count_table(const std::filesystem::path& file, TcpStateCounts& counts, std::string& buffer) {
  // The caller's buffer is reused from table to table, and the first line read is the column
  // header.
  if (!detail::read_whole_file(file.c_str(), buffer)) return false;
  std::string_view v = buffer;
  detail::next_line(v);  // header
  while (!v.empty()) {
    // "  sl: local remote st ...": the state is the fourth word, two hex digits.
    std::string_view line = detail::next_line(v);
    detail::next_word(line);
    detail::next_word(line);
    detail::next_word(line);
    std::string_view st = detail::next_word(line);
    unsigned state = 0;
    // A number outside 1..TCP_STATE_MAX, or a field that does not parse, is not counted, so
    // counts[0] stays 0.
    if (detail::parse_number(st, state, 16) && state >= 1 && state <= TCP_STATE_MAX) ++counts[state];
  }
  return true;
}

}  // namespace

std::string_view socket_kind_file(SocketKind kind) {
  switch (kind) {
    case SocketKind::tcp4: return "tcp";
    case SocketKind::tcp6: return "tcp6";
    case SocketKind::udp4: return "udp";
    case SocketKind::udp6: return "udp6";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

std::string_view linux_state_name(TcpState state) {
  switch (state) {
    case TcpState::established: return "ESTABLISHED";
    case TcpState::syn_sent: return "SYN_SENT";
    case TcpState::syn_recv: return "SYN_RECV";
    case TcpState::fin_wait1: return "FIN_WAIT1";
    case TcpState::fin_wait2: return "FIN_WAIT2";
    case TcpState::time_wait: return "TIME_WAIT";
    case TcpState::close: return "CLOSE";
    case TcpState::close_wait: return "CLOSE_WAIT";
    case TcpState::last_ack: return "LAST_ACK";
    case TcpState::listen: return "LISTEN";
    case TcpState::closing: return "CLOSING";
    case TcpState::new_syn_recv: return "NEW_SYN_RECV";
  }
  return "";
}

std::string_view schema_state_name(TcpState state) {
  switch (state) {
    case TcpState::syn_sent: return "SYN_SEND";
    case TcpState::syn_recv: return "SYN_RECEIVED";
    case TcpState::fin_wait1: return "FIN_WAIT_1";
    case TcpState::fin_wait2: return "FIN_WAIT_2";
    case TcpState::close: return "CLOSED";
    // NEW_SYN_RECV gives the empty name, which schema_state_counts drops. default passes
    // ESTABLISHED, TIME_WAIT, CLOSE_WAIT, LAST_ACK, LISTEN and CLOSING through under their Linux
    // names.
    case TcpState::new_syn_recv: return "";
    default: return linux_state_name(state);
  }
}

std::vector<Socket> parse_socket_table(std::string_view text, SocketKind kind) {
  std::vector<Socket> sockets;
  // The kernel writes these tables bucket by bucket while sockets come and go, so a busy host
  // can show a socket twice in one reading; its inode names it once. Inode 0 (time-wait and
  // half-open entries) names nothing and is kept as listed.
  std::unordered_set<std::uint64_t> seen;
  const bool v6 = is_v6(kind);
  detail::next_line(text);  // header
  while (!text.empty()) {
    std::string_view line = detail::next_line(text);
    if (detail::next_word(line).empty()) continue;  // "sl:"
    Socket s;
    s.kind = kind;
    // A row whose endpoints, state, uid or inode fail to parse is dropped whole rather than kept
    // with partial fields.
    if (!parse_endpoint(detail::next_word(line), v6, s.local_ip, s.local_port) ||
        !parse_endpoint(detail::next_word(line), v6, s.remote_ip, s.remote_port))
      continue;
    unsigned state = 0;
    if (!detail::parse_number(detail::next_word(line), state, 16)) continue;
    // UDP rows and unknown TCP numbers leave state empty. The number is still parsed first, so a
    // malformed field drops the row.
    if (is_tcp(kind) && state >= 1 && state <= TCP_STATE_MAX) s.state = static_cast<TcpState>(state);
    detail::next_word(line);  // tx_queue:rx_queue
    detail::next_word(line);  // tr:tm->when
    detail::next_word(line);  // retrnsmt
    if (!detail::parse_number(detail::next_word(line), s.uid)) continue;
    detail::next_word(line);  // timeout
    if (!detail::parse_number(detail::next_word(line), s.inode)) continue;
    // insert fails for an inode already seen, so the first row with that inode wins.
    if (s.inode != 0 && !seen.insert(s.inode).second) continue;
    sockets.push_back(std::move(s));
  }
  return sockets;
}

// Room for about 1,700 rows: the kernel writes a table in one pass per read, and a table that
// changes between two reads can show a socket twice or not at all.
constexpr std::size_t kSocketTableReadBytes = 256 * 1024;

SocketList list_sockets(const HostRoots& roots) {
  SocketList list;
  std::string buffer;
  // Reserved once, because the same buffer holds each of the four tables in turn.
  buffer.reserve(kSocketTableReadBytes);
  for (SocketKind kind : ALL_KINDS) {
    const auto file = roots.proc / "net" / socket_kind_file(kind);
    if (!detail::read_whole_file(file.c_str(), buffer)) {
      // errno is read as the failed read left it. Only a permission error sets refused; a missing
      // file, such as the tcp6 table on a host without IPv6, is skipped silently.
      if (errno == EACCES || errno == EPERM) list.refused = true;
      continue;
    }
    auto sockets = parse_socket_table(buffer, kind);
    list.sockets.insert(list.sockets.end(), std::make_move_iterator(sockets.begin()),
                        std::make_move_iterator(sockets.end()));
  }
  return list;
}

std::vector<Socket> read_sockets(const HostRoots& roots) { return list_sockets(roots).sockets; }

TcpStateCounts count_tcp_states(const HostRoots& roots) {
  TcpStateCounts counts{};
  std::string buffer;
  buffer.reserve(kSocketTableReadBytes);
  for (SocketKind kind : {SocketKind::tcp4, SocketKind::tcp6})
    count_table(roots.proc / "net" / socket_kind_file(kind), counts, buffer);
  return counts;
}

std::map<std::string, std::uint64_t> schema_state_counts(const TcpStateCounts& counts) {
  std::map<std::string, std::uint64_t> named;
  // Walks state numbers 1..12. A zero count or an empty name adds no key, so the map holds only
  // states that are present and have a name.
  for (int state = 1; state <= TCP_STATE_MAX; ++state) {
    std::string_view name = schema_state_name(static_cast<TcpState>(state));
    if (counts[static_cast<std::size_t>(state)] != 0 && !name.empty())
      named[std::string(name)] += counts[static_cast<std::size_t>(state)];
  }
  return named;
}

std::unordered_map<std::uint64_t, SocketOwner> socket_owners(const HostRoots& roots) {
  std::unordered_map<std::uint64_t, SocketOwner> owners;
  DIR* proc = ::opendir(roots.proc.c_str());
  if (proc == nullptr) return owners;
  // 64 bytes hold a "socket:[inode]" target. A longer target is cut at 63 bytes, and
  // socket_link_inode sees only that prefix.
  char link[64];
  while (dirent* entry = ::readdir(proc)) {
    int pid = 0;
    // Only positive numeric names are processes; entries such as self or net are skipped.
    if (!detail::parse_number(std::string_view(entry->d_name), pid) || pid <= 0) continue;
    const std::string fd_dir = roots.proc.string() + "/" + entry->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // gone, or not ours to read
    const int dir_fd = ::dirfd(fds);
    while (dirent* fd_entry = ::readdir(fds)) {
      int fd = 0;
      // Descriptor entries have numeric names, so this skips "." and "..".
      if (!detail::parse_number(std::string_view(fd_entry->d_name), fd)) continue;
      ssize_t n = ::readlinkat(dir_fd, fd_entry->d_name, link, sizeof link - 1);
      if (n <= 0) continue;
      const std::uint64_t inode = detail::socket_link_inode(std::string_view(link, static_cast<std::size_t>(n)));
      // Inode 0 means the link is not a socket.
      if (inode == 0) continue;
      auto [it, inserted] = owners.try_emplace(inode, SocketOwner{pid, fd});
      // readdir lists processes in no fixed order, so a later, lower PID replaces the stored
      // owner. Within one process, the first descriptor found is kept. Example: a socket seen
      // under PID 900 and then PID 12 ends up owned by 12.
      if (!inserted && pid < it->second.pid) it->second = SocketOwner{pid, fd};
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

NetworkIo read_network_io(const HostRoots& roots) {
  std::string text = detail::read_required(roots.proc / "net/dev");
  NetworkIo io;
  std::string_view v = text;
  while (!v.empty()) {
    std::string_view line = detail::next_line(v);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    std::string_view f = line.substr(colon + 1);
    // After "iface:" the columns are rx bytes, packets, errs and drop, then four more rx columns
    // that are skipped, then tx bytes, packets, errs and drop. Each interface line adds to the
    // totals.
    io.bytes_recv += detail::next_u64(f);
    io.packets_recv += detail::next_u64(f);
    io.errin += detail::next_u64(f);
    io.dropin += detail::next_u64(f);
    for (int skip = 0; skip < 4; ++skip) detail::next_word(f);  // fifo frame compressed multicast
    io.bytes_sent += detail::next_u64(f);
    io.packets_sent += detail::next_u64(f);
    io.errout += detail::next_u64(f);
    io.dropout += detail::next_u64(f);
  }
  return io;
}

}  // namespace vela::procfs
