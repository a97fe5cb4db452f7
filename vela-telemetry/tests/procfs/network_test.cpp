/*
 * Writes fake /proc/net tables into a temporary directory and checks how the socket reader turns
 * each row into a kind, a decoded address and port, a TCP state, an owner uid and an inode, in the
 * order tcp, tcp6, udp, udp6. The same tables drive count_tcp_states and schema_state_counts,
 * which must leave UDP rows out and drop states that have no schema name. Further tests cover both
 * state spellings, tables that cannot be read, malformed and repeated rows, mapping socket inodes
 * to processes through fd links, and summing interface counters from net/dev.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "procfs/network.hpp"
#include "testkit/temp_dir.hpp"

namespace vela::procfs {
namespace {

namespace fs = std::filesystem;

// Column header that the parser has to skip; it is not a socket row.
const std::string TABLE_HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Builds a row in the kernel's column order: slot, local and remote address:port in hex, state in
// hex, queues, timer, retransmits, uid, timeout and inode, then trailing fields.
std::string row(int sl, const std::string& local, const std::string& remote, const std::string& state,
                int uid, int inode) {
  return "   " + std::to_string(sl) + ": " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + " 0 " +
         std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

// Addresses as the kernel prints them on a little-endian host.
const std::string V4_LOOPBACK = "0100007F";
const std::string V4_ANY = "00000000";
// ::1 is four 32-bit words, each printed little-endian, so its final 1 shows up as 01000000.
const std::string V6_LOOPBACK = "00000000000000000000000001000000";
const std::string V6_ANY = "00000000000000000000000000000000";
const std::string V6_MAPPED_LOOPBACK = "0000000000000000FFFF00000100007F";

struct Fixture {
  testkit::TempDir dir{"procfs-net"};
  HostRoots roots{dir / "proc", dir / "sys", dir / "log", {}};
  Fixture() {
    // TCP states here are 0A listen, 01 established twice, 06 time_wait, 08 close_wait, 02
    // syn_sent and 0C new_syn_recv; the hex ports 0035, 1F90 and C350 are 53, 8080 and 50000.
    dir.write("proc/net/tcp", TABLE_HEADER +
                                  row(0, V4_LOOPBACK + ":0035", V4_ANY + ":0000", "0A", 0, 1001) +
                                  row(1, V4_LOOPBACK + ":1F90", V4_LOOPBACK + ":C350", "01", 1000, 1002) +
                                  row(2, V4_LOOPBACK + ":C350", V4_LOOPBACK + ":1F90", "01", 1000, 1003) +
                                  row(3, V4_LOOPBACK + ":C351", V4_LOOPBACK + ":1F90", "06", 0, 0) +
                                  row(4, V4_LOOPBACK + ":C352", V4_LOOPBACK + ":1F90", "08", 0, 1004) +
                                  row(5, V4_LOOPBACK + ":C353", V4_LOOPBACK + ":1F91", "02", 0, 1005) +
                                  row(6, V4_LOOPBACK + ":1F90", V4_LOOPBACK + ":C354", "0C", 0, 0));
    // tcp6 adds a listener on port 22, a FIN_WAIT1 row (04) from a v4-mapped to a plain loopback
    // address, and a CLOSE row (07).
    dir.write("proc/net/tcp6", TABLE_HEADER +
                                   row(0, V6_ANY + ":0016", V6_ANY + ":0000", "0A", 0, 2001) +
                                   row(1, V6_MAPPED_LOOPBACK + ":1F90", V6_LOOPBACK + ":D000", "04", 0, 2002) +
                                   row(2, V6_LOOPBACK + ":1F92", V6_LOOPBACK + ":D001", "07", 0, 2003));
    // UDP: one unconnected (07), one "connected" (01): neither has a connection state.
    dir.write("proc/net/udp", TABLE_HEADER +
                                  row(0, V4_ANY + ":0044", V4_ANY + ":0000", "07", 0, 3001) +
                                  row(1, V4_LOOPBACK + ":E000", V4_LOOPBACK + ":0035", "01", 0, 3002));
    dir.write("proc/net/udp6", TABLE_HEADER + row(0, V6_LOOPBACK + ":E001", V6_LOOPBACK + ":0035", "01", 0, 3003));
  }
};

TEST(Sockets, ParsedWithAddressesStatesAndOwners) {
  Fixture f;
  auto sockets = read_sockets(f.roots);
  // 7 tcp + 3 tcp6 + 2 udp + 1 udp6 = 13 rows, kept in that order, which fixes the indexes used
  // below.
  ASSERT_EQ(sockets.size(), 13u);
  const Socket& listener = sockets[0];
  EXPECT_EQ(listener.kind, SocketKind::tcp4);
  EXPECT_EQ(listener.local_ip, "127.0.0.1");
  EXPECT_EQ(listener.local_port, 53);
  EXPECT_EQ(listener.remote_ip, "");  // unbound remote end
  EXPECT_EQ(listener.remote_port, 0);
  EXPECT_EQ(listener.state, TcpState::listen);
  EXPECT_EQ(listener.inode, 1001u);
  EXPECT_EQ(sockets[1].uid, 1000u);
  EXPECT_EQ(sockets[1].remote_port, 50000);

  // Index 7 is the first tcp6 row, right after the seven tcp rows.
  const Socket& v6_any = sockets[7];
  EXPECT_EQ(v6_any.kind, SocketKind::tcp6);
  EXPECT_EQ(v6_any.local_ip, "::");
  EXPECT_EQ(v6_any.local_port, 22);
  EXPECT_EQ(sockets[8].local_ip, "::ffff:127.0.0.1");
  EXPECT_EQ(sockets[8].remote_ip, "::1");
  EXPECT_EQ(sockets[8].state, TcpState::fin_wait1);

  // Indexes 10 to 12 are the two udp rows and the one udp6 row.
  for (std::size_t i = 10; i < 13; ++i) {
    EXPECT_FALSE(sockets[i].state.has_value()) << i;  // UDP, even when "connected"
    EXPECT_FALSE(is_tcp(sockets[i].kind));
  }
  EXPECT_EQ(sockets[10].local_ip, "0.0.0.0");
  EXPECT_EQ(sockets[12].kind, SocketKind::udp6);
}

TEST(Sockets, CountsByStateLeaveUdpOut) {
  Fixture f;
  TcpStateCounts counts = count_tcp_states(f.roots);
  // One listener comes from tcp and one from tcp6.
  EXPECT_EQ(counts[static_cast<int>(TcpState::listen)], 2u);
  EXPECT_EQ(counts[static_cast<int>(TcpState::established)], 2u);  // UDP's 01 adds nothing
  EXPECT_EQ(counts[static_cast<int>(TcpState::time_wait)], 1u);
  // Only nonzero states appear, under their schema spelling; the 0C row counts as new_syn_recv,
  // which has an empty schema name and so is left out.
  auto named = schema_state_counts(counts);
  EXPECT_EQ(named, (std::map<std::string, std::uint64_t>{{"LISTEN", 2},
                                                         {"ESTABLISHED", 2},
                                                         {"SYN_SEND", 1},
                                                         {"FIN_WAIT_1", 1},
                                                         {"TIME_WAIT", 1},
                                                         {"CLOSED", 1},
                                                         {"CLOSE_WAIT", 1}}));  // NEW_SYN_RECV dropped
}

TEST(Sockets, StateNames) {
  struct Case {
    TcpState state;
    const char* linux_name;
    const char* schema_name;
  };
  const Case cases[] = {
      {TcpState::established, "ESTABLISHED", "ESTABLISHED"}, {TcpState::syn_sent, "SYN_SENT", "SYN_SEND"},
      {TcpState::syn_recv, "SYN_RECV", "SYN_RECEIVED"},      {TcpState::fin_wait1, "FIN_WAIT1", "FIN_WAIT_1"},
      {TcpState::fin_wait2, "FIN_WAIT2", "FIN_WAIT_2"},      {TcpState::time_wait, "TIME_WAIT", "TIME_WAIT"},
      {TcpState::close, "CLOSE", "CLOSED"},                  {TcpState::close_wait, "CLOSE_WAIT", "CLOSE_WAIT"},
      {TcpState::last_ack, "LAST_ACK", "LAST_ACK"},          {TcpState::listen, "LISTEN", "LISTEN"},
      {TcpState::closing, "CLOSING", "CLOSING"},             {TcpState::new_syn_recv, "NEW_SYN_RECV", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linux_state_name(c.state), c.linux_name);
    EXPECT_EQ(schema_state_name(c.state), c.schema_name);
  }
}

TEST(Sockets, UnreadableTablesGiveZeroCounts) {
  testkit::TempDir dir("procfs-net");
  HostRoots roots{dir / "proc", dir / "sys", dir / "log", {}};
  // A table that cannot be read as a file (stands in for a refused read).
  fs::create_directories(dir / "proc/net/tcp");
  TcpStateCounts counts = count_tcp_states(roots);
  for (auto c : counts) EXPECT_EQ(c, 0u);
  EXPECT_TRUE(schema_state_counts(counts).empty());
  EXPECT_TRUE(read_sockets(roots).empty());
}

TEST(Sockets, MalformedRowsAreSkipped) {
  // Rejected rows: one with no slot colon, one whose address is not hex, and one cut short after
  // the local address; only the row with inode 5 is kept.
  auto sockets = parse_socket_table(TABLE_HEADER + "garbage\n   0: zz:zz 00:00 0A\n" +
                                        row(1, V4_LOOPBACK + ":0035", V4_ANY + ":0000", "0A", 0, 5) +
                                        "   2: 0100007F:0035\n",
                                    SocketKind::tcp4);
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0].inode, 5u);
}

TEST(Sockets, ASocketListedTwiceWhileTheTableChangesIsReadOnce) {
  const std::string listening = row(0, V4_LOOPBACK + ":0035", V4_ANY + ":0000", "0A", 0, 5);
  const std::string time_wait = row(1, V4_LOOPBACK + ":0036", V4_LOOPBACK + ":1F90", "06", 0, 0);
  // The listener with inode 5 appears twice and is kept once; both time_wait rows have inode 0, so
  // they are not merged by inode and both are kept.
  auto sockets = parse_socket_table(TABLE_HEADER + listening + time_wait + listening + time_wait, SocketKind::tcp4);
  ASSERT_EQ(sockets.size(), 3u);
  EXPECT_EQ(sockets[0].inode, 5u);
  EXPECT_EQ(sockets[1].inode, 0u);
  EXPECT_EQ(sockets[2].inode, 0u);
}

TEST(SocketOwners, InodesMapToLowestPidAndItsDescriptor) {
  testkit::TempDir dir("procfs-net");
  HostRoots roots{dir / "proc", dir / "sys", dir / "log", {}};
  fs::create_directories(dir / "proc/123/fd");
  fs::create_directories(dir / "proc/99/fd");
  fs::create_directories(dir / "proc/500");  // no fd folder: gone or not ours
  // self is no numeric pid folder, so inode 3333 is never mapped and only two inodes remain; pid
  // 500 has no fd folder and is passed over.
  fs::create_directories(dir / "proc/self/fd");
  // Inode 1111 is open in both pid 123 and pid 99, so the lower pid 99 wins with its fd 7; the
  // /dev/null link is no socket.
  fs::create_symlink("socket:[1111]", dir / "proc/123/fd/3");
  fs::create_symlink("socket:[2222]", dir / "proc/123/fd/5");
  fs::create_symlink("/dev/null", dir / "proc/123/fd/4");
  fs::create_symlink("socket:[1111]", dir / "proc/99/fd/7");
  fs::create_symlink("socket:[3333]", dir / "proc/self/fd/8");
  auto owners = socket_owners(roots);
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners.at(1111).pid, 99);
  EXPECT_EQ(owners.at(1111).fd, 7);
  EXPECT_EQ(owners.at(2222).pid, 123);
  EXPECT_EQ(owners.at(2222).fd, 5);
}

TEST(NetworkIo, SumsEveryInterface) {
  testkit::TempDir dir("procfs-net");
  HostRoots roots{dir / "proc", dir / "sys", dir / "log", {}};
  dir.write("proc/net/dev",
            "Inter-|   Receive                                                |  Transmit\n"
            " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
            "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0          0\n"
            "  eth0:12345678   20000    1    2    0     0          0         5  7654321   15000    3    4    0     0       0          0\n");
  NetworkIo io = read_network_io(roots);
  // Every interface is summed, loopback included: 1000 + 12345678 = 12346678 bytes received and
  // 1000 + 7654321 = 7655321 sent.
  EXPECT_EQ(io.bytes_recv, 12346678u);
  EXPECT_EQ(io.packets_recv, 20010u);
  EXPECT_EQ(io.errin, 1u);
  EXPECT_EQ(io.dropin, 2u);
  EXPECT_EQ(io.bytes_sent, 7655321u);
  EXPECT_EQ(io.packets_sent, 15010u);
  EXPECT_EQ(io.errout, 3u);
  EXPECT_EQ(io.dropout, 4u);
}

}  // namespace
}  // namespace vela::procfs
