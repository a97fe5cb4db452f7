/*
 * Looks for other machines on this node's local IPv4 networks and checks whether any of them
 * accepts TCP connections on the saltboot port. check_neighbours takes the interface of the
 * default route and broadcasts ARP requests over a raw packet socket to every address of that
 * interface's networks. It collects the repliers, trims the list to MAX_NEIGHBOURS and then tries
 * all of them at once with non-blocking connects. Both waits take their time from the caller's
 * ProbeDeadline, so one deadline bounds the whole scan.
 */
#include "doctor/neighbours.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/if_ether.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "utils/host_name.hpp"
#include "utils/logging.hpp"
#include "utils/unique_fd.hpp"

namespace vela::doctor {
namespace {

using namespace std::chrono_literals;
using Clock = ProbeDeadline::Clock;

const utils::Logger& log() {
  static const utils::Logger logger("doctor.network");
  return logger;
}

// The waits asked of the deadline for ARP replies and for the connect probe respectively.
constexpr auto ARP_WAIT = 1s;
constexpr auto SALTBOOT_PROBE = 1s;

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  // Each item is quoted, e.g. {"lo", "eth0"} gives ['lo', 'eth0'].
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

// Takes host order, as Network stores it, and converts back to network order for inet_ntop.
std::string ipv4_text(std::uint32_t host_order) {
  in_addr a{htonl(host_order)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

int prefix_length(std::uint32_t mask) { return __builtin_popcount(mask); }

// The interface of the default IPv4 route.
std::optional<std::string> default_interface() {
  // Destinations are hex fields; an all-zero destination is the default route, and the first such
  // line wins.
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, destination;
    if (fields >> name >> destination && destination == "00000000") return name;
  }
  return std::nullopt;
}

struct Network {
  std::uint32_t address = 0;  // the node's own, host order
  std::uint32_t mask = 0;
  std::string cidr() const { return ipv4_text(address & mask) + "/" + std::to_string(prefix_length(mask)); }
};

std::vector<Network> ipv4_networks(const std::string& interface) {
  std::vector<Network> networks;
  ifaddrs* list = nullptr;
  // If getifaddrs fails, the list is empty and nothing is scanned.
  if (::getifaddrs(&list) != 0) return networks;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Keeps IPv4 entries of the named interface that have a netmask; an interface with several
    // addresses yields several networks.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask || interface != a->ifa_name) continue;
    networks.push_back({ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr),
                        ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr)});
  }
  ::freeifaddrs(list);
  return networks;
}

#pragma pack(push, 1)
// An Ethernet header followed by an ARP payload for IPv4, 42 bytes when packed; multi-byte fields
// are in network order.
struct ArpFrame {
  std::uint8_t destination[6], source[6];
  std::uint16_t ether_type;
  std::uint16_t hardware_type, protocol_type;
  std::uint8_t hardware_size, protocol_size;
  std::uint16_t operation;
  std::uint8_t sender_mac[6];
  std::uint32_t sender_ip;
  std::uint8_t target_mac[6];
  std::uint32_t target_ip;
};
#pragma pack(pop)

std::string mac_text(const std::uint8_t* mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// Broadcast ARP requests for every address of the network (or of the block around the node's own
// address when the network is wider), then the senders of the answers within the wait, in
// arrival order, each once.
std::vector<std::string> get_neighbours_with_arp(const Network& network, const std::string& interface,
                                                 ProbeDeadline& deadline) {
  log().debug(fmt::format("Scanning network({}) with ARP", network.cidr()));
  // Opened for the ARP ether type only, so recv sees only ARP frames.
  utils::UniqueFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP)));
  if (!fd) throw std::runtime_error(std::string("cannot open a raw socket for the ARP scan: ") + std::strerror(errno));
  const unsigned index = ::if_nametoindex(interface.c_str());
  ifreq request{};
  // Copies at most IFNAMSIZ-1 bytes, so the zeroed ifreq keeps the name terminated.
  std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
  if (index == 0 || ::ioctl(fd.get(), SIOCGIFHWADDR, &request) != 0)
    throw std::runtime_error("cannot read the hardware address of " + interface);
  std::uint8_t own_mac[6];
  std::memcpy(own_mac, request.ifr_hwaddr.sa_data, 6);
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_ARP);
  link.sll_ifindex = static_cast<int>(index);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&link), sizeof link) != 0)
    throw std::runtime_error(std::string("cannot bind the ARP socket: ") + std::strerror(errno));

  std::uint32_t mask = network.mask;
  if (prefix_length(mask) < SCAN_BLOCK_PREFIX) {
    mask = ~0u << (32 - SCAN_BLOCK_PREFIX);
    log().debug(fmt::format("Network {} is wider than /{}: scanning only {}/{} around this node's address",
                            network.cidr(), SCAN_BLOCK_PREFIX, ipv4_text(network.address & mask), SCAN_BLOCK_PREFIX));
  }
  const std::uint32_t first = network.address & mask;
  const std::uint32_t last = first | ~mask;

  ArpFrame frame{};
  std::memset(frame.destination, 0xff, 6);
  std::memcpy(frame.source, own_mac, 6);
  frame.ether_type = htons(ETH_P_ARP);
  frame.hardware_type = htons(ARPHRD_ETHER);
  frame.protocol_type = htons(ETH_P_IP);
  frame.hardware_size = 6;
  frame.protocol_size = 4;
  frame.operation = htons(ARPOP_REQUEST);
  std::memcpy(frame.sender_mac, own_mac, 6);
  frame.sender_ip = htonl(network.address);
  sockaddr_ll to = link;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xff, 6);
  for (std::uint64_t target = first; target <= last; ++target) {
    if (target == network.address) continue;
    frame.target_ip = htonl(static_cast<std::uint32_t>(target));
    ::sendto(fd.get(), &frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  std::vector<std::string> found;
  std::set<std::uint32_t> seen;
  // The wait starts once all requests are sent; replies that arrive meanwhile stay queued on the
  // socket.
  const auto end = Clock::now() + deadline.budget(ARP_WAIT);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd.get(), POLLIN, 0};
    // A timeout or failed poll just loops; left is recomputed each time, so the end stays fixed.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ArpFrame answer{};
    const ssize_t n = ::recv(fd.get(), &answer, sizeof answer, 0);
    // Frames shorter than ArpFrame, non-replies and replies not addressed to this node's own IP
    // are dropped.
    if (n < static_cast<ssize_t>(sizeof answer) || answer.operation != htons(ARPOP_REPLY) ||
        answer.target_ip != htonl(network.address))
      continue;
    const std::uint32_t sender = ntohl(answer.sender_ip);
    // Senders outside the scanned block are dropped, and seen keeps each IP once however many
    // replies it sends.
    if (sender < first || sender > last || !seen.insert(sender).second) continue;
    log().debug(fmt::format("Found machine with MAC:{} - IP:{}", mac_text(answer.sender_mac), ipv4_text(sender)));
    found.push_back(ipv4_text(sender));
  }
  return found;
}

// Connects to the port on every address at once and waits in one poll loop; true per address
// that accepted within the limit.
std::vector<bool> probe_port(const std::vector<std::string>& addresses, int port, ProbeDeadline& deadline) {
  std::vector<bool> reached(addresses.size(), false);
  std::vector<utils::UniqueFd> sockets(addresses.size());
  std::vector<pollfd> pending;
  std::vector<std::size_t> owner;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // An address that is not dotted IPv4, or a socket that cannot be opened, stays false without
    // being probed.
    if (::inet_pton(AF_INET, addresses[i].c_str(), &addr.sin_addr) != 1) continue;
    sockets[i].reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sockets[i]) continue;
    // An immediate success counts without polling; any error other than EINPROGRESS leaves the
    // address false.
    if (::connect(sockets[i].get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      reached[i] = true;
    } else if (errno == EINPROGRESS) {
      pending.push_back({sockets[i].get(), POLLOUT, 0});
      owner.push_back(i);
    }
  }
  const auto end = Clock::now() + deadline.budget(SALTBOOT_PROBE);
  std::size_t open = pending.size();
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    // A timeout or failed poll loops until the time recomputed from end runs out; sockets still
    // pending then stay false.
    if (::poll(pending.data(), pending.size(), static_cast<int>(left)) <= 0) continue;
    for (std::size_t k = 0; k < pending.size(); ++k) {
      if (pending[k].fd < 0 || pending[k].revents == 0) continue;
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(pending[k].fd, SOL_SOCKET, SO_ERROR, &error, &len);
      reached[owner[k]] = error == 0;
      pending[k].fd = -1;  // poll skips negative descriptors
      --open;
    }
  }
  return reached;
}

std::vector<std::string> interface_names() {
  std::vector<std::string> names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (struct if_nameindex* i = list; i->if_index != 0; ++i) names.emplace_back(i->if_name);
    ::if_freenameindex(list);
  }
  return names;
}

std::string get_domain_name() {
  try {
    const std::string name = utils::qualified_host_name();
    const auto dot = name.find('.');
    // Everything after the first dot of the qualified name, e.g. a.b.c gives b.c; empty when there
    // is no dot or the name cannot be read.
    return dot == std::string::npos ? "" : name.substr(dot + 1);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

NeighbourScan check_neighbours(const std::string& output_format, ProbeDeadline& deadline) {
  const auto interfaces = interface_names();
  log_by_format(output_format, "Found interfaces:" + list_text(interfaces));
  log_by_format(output_format, "Domain name of the machine: " + get_domain_name());
  const auto scan_interface = default_interface();
  if (!scan_interface) throw std::runtime_error("no default IPv4 route: no interface to scan");
  const auto networks = ipv4_networks(*scan_interface);

  std::vector<std::string> found;
  std::set<std::string> scanned;
  // networks depend only on the default interface, so every interface pass visits the same
  // networks, and after the first pass the scanned set makes each one skip them.
  for (const auto& interface : interfaces) {
    log_by_format(output_format, "Scanning network interface: " + interface);
    for (const auto& network : networks) {
      const std::string cidr = network.cidr();
      if (!scanned.insert(cidr).second) {
        log().debug(cidr + " has already been scanned.");
        continue;
      }
      log().debug("Found network to be scanned:" + cidr);
      for (auto& address : get_neighbours_with_arp(network, *scan_interface, deadline)) {
        // found keeps first-seen order across networks and holds each address once.
        if (std::find(found.begin(), found.end(), address) == found.end()) found.push_back(std::move(address));
      }
    }
  }
  // Trimming keeps the earliest repliers and happens before probing, so at most MAX_NEIGHBOURS
  // connects are attempted.
  if (found.size() > MAX_NEIGHBOURS) {
    log().warning(fmt::format("Found too many neightbours: {}, reducing neighbour number to  maximum allowed: {} ",
                              found.size(), MAX_NEIGHBOURS));
    found.resize(MAX_NEIGHBOURS);
  }
  NeighbourScan scan;
  // Copied before probing, so addresses lists every kept neighbour, reached or not.
  scan.addresses = found;
  const auto reached = probe_port(found, SALTBOOT_PORT, deadline);
  for (std::size_t i = 0; i < found.size(); ++i) {
    log().debug((reached[i] ? "Looking for saltboot on port 7070, could be reached on: "
                            : "Looking for saltboot on port 7070, could NOT be reached on: ") +
                found[i]);
    // reached ends up true when any single neighbour accepted the connection.
    scan.reached = scan.reached || reached[i];
  }
  return scan;
}

}  // namespace vela::doctor
