#pragma once
// The neighbour scan of the network checks: ARP for every address of the default interface's
// IPv4 networks, then a probe of the Salt bootstrap port on each neighbour that answered.
#include <string>
#include <vector>

#include "doctor/network_probes.hpp"

namespace vela::doctor {

// Neighbours kept at most, and the port their Salt bootstrap agent listens on.
inline constexpr std::size_t MAX_NEIGHBOURS = 40;
inline constexpr int SALTBOOT_PORT = 7070;
// Networks wider than this are scanned only in the block of this size around the node's own
// address: 16 million frames of a /8 cannot be sent and answered within the run's limit.
inline constexpr int SCAN_BLOCK_PREFIX = 20;

struct NeighbourScan {
  bool reached = false;                // the bootstrap port answered on at least one neighbour
  std::vector<std::string> addresses;  // kept neighbours, in arrival order
};

// Throws std::runtime_error when raw frames cannot be sent (no privilege) or there is no
// default interface.
NeighbourScan check_neighbours(const std::string& output_format, ProbeDeadline& deadline);

}  // namespace vela::doctor
