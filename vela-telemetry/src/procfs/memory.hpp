#pragma once
// Memory and swap from <proc>/meminfo and <proc>/vmstat, shaped as free(1) shows them.
#include <cstdint>
#include <optional>

#include "procfs/host_roots.hpp"

namespace vela::procfs {

// Bytes. The optional members are present only when meminfo has the line.
//   used    = total - available            (free(1)'s "used")
//   cached  = Cached + SReclaimable         (free(1)'s "cache" without buffers)
//   percent = (total - available) / total * 100
// available is MemAvailable; on kernels without it, free + buffers + cached.
struct VirtualMemory {
  std::uint64_t total = 0, available = 0, used = 0, free = 0;
  double percent = 0;
  std::optional<std::uint64_t> active, inactive, buffers, cached, shared, slab;
};

// Bytes. used = total - free; percent = used / total * 100 (0 without swap);
// sin/sout = pswpin/pswpout pages of <proc>/vmstat times the page size.
struct SwapMemory {
  std::uint64_t total = 0, used = 0, free = 0;
  double percent = 0;
  std::uint64_t sin = 0, sout = 0;
};

VirtualMemory read_virtual_memory(const HostRoots& roots);
SwapMemory read_swap_memory(const HostRoots& roots);

}  // namespace vela::procfs
