#pragma once
// Internet sockets from <proc>/net/{tcp,tcp6,udp,udp6}, counts by state, socket owners, and
// interface traffic from <proc>/net/dev.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "procfs/host_roots.hpp"

namespace vela::procfs {

enum class SocketKind { tcp4, tcp6, udp4, udp6 };
std::string_view socket_kind_file(SocketKind kind);  // "tcp", "tcp6", "udp", "udp6"
inline bool is_tcp(SocketKind kind) { return kind == SocketKind::tcp4 || kind == SocketKind::tcp6; }

// Kernel TCP state numbers (include/net/tcp_states.h).
enum class TcpState : std::uint8_t {
  established = 1, syn_sent, syn_recv, fin_wait1, fin_wait2, time_wait, close, close_wait,
  last_ack, listen, closing, new_syn_recv
};
inline constexpr int TCP_STATE_MAX = 12;

// Linux names: "ESTABLISHED", "SYN_SENT", ..., "NEW_SYN_RECV"; empty for an unknown number.
std::string_view linux_state_name(TcpState state);
// The node status field names: SYN_SENT -> "SYN_SEND", SYN_RECV -> "SYN_RECEIVED",
// FIN_WAIT1 -> "FIN_WAIT_1", FIN_WAIT2 -> "FIN_WAIT_2", CLOSE -> "CLOSED"; the others keep
// their Linux name; NEW_SYN_RECV has no field and gives "".
std::string_view schema_state_name(TcpState state);

struct Socket {
  SocketKind kind = SocketKind::tcp4;
  std::string local_ip, remote_ip;  // "127.0.0.1", "::1"; "" for an unbound remote end
  std::uint16_t local_port = 0, remote_port = 0;
  // TCP only: UDP sockets have no connection state, even when "connected" (kernel state 01).
  std::optional<TcpState> state;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// Parses one table's text (the header line included), as found in <proc>/net/<kind file>.
std::vector<Socket> parse_socket_table(std::string_view text, SocketKind kind);
// All four tables. A table that is missing (no IPv6) or unreadable adds nothing.
std::vector<Socket> read_sockets(const HostRoots& roots);
// The same, also telling whether the system refused a table (no right to read it), which the
// caller may report instead of showing a partial list.
struct SocketList {
  std::vector<Socket> sockets;
  bool refused = false;
};
SocketList list_sockets(const HostRoots& roots);

// TCP sockets per kernel state number (index 1..TCP_STATE_MAX). UDP is never counted. A table
// that cannot be read (missing, no rights) counts nothing, so the result may be all zeros.
using TcpStateCounts = std::array<std::uint64_t, TCP_STATE_MAX + 1>;
TcpStateCounts count_tcp_states(const HostRoots& roots);
// The non-zero counts keyed by schema_state_name; states without a field are dropped.
std::map<std::string, std::uint64_t> schema_state_counts(const TcpStateCounts& counts);

struct SocketOwner {
  int pid = 0;
  int fd = -1;
};
// Socket inode -> owning process and descriptor, from one walk of <proc>/<pid>/fd. Processes
// that vanish or refuse reading are left out; a socket shared by several processes keeps the
// lowest PID.
std::unordered_map<std::uint64_t, SocketOwner> socket_owners(const HostRoots& roots);

// Totals over all interfaces (loopback included) from <proc>/net/dev.
struct NetworkIo {
  std::uint64_t bytes_sent = 0, bytes_recv = 0, packets_sent = 0, packets_recv = 0, errin = 0,
                errout = 0, dropin = 0, dropout = 0;
};
NetworkIo read_network_io(const HostRoots& roots);

}  // namespace vela::procfs
