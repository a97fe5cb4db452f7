/*
 * Reads <proc>/meminfo into a table of bytes per name and turns it into the free(1)-style
 * VirtualMemory and SwapMemory figures, with swap traffic taken from <proc>/vmstat. Each public
 * reader parses meminfo again by itself, so the two results can come from different moments. A
 * missing MemTotal or MemFree throws ProcfsError. Any other absent line leaves its optional empty
 * or its figure at zero.
 */
#include "procfs/memory.hpp"

#include <unistd.h>

#include <string>
#include <unordered_map>

#include "procfs/file_reading.hpp"

namespace vela::procfs {
namespace {

// "Key:   123 kB" lines -> bytes (values without a unit are counts and kept as they are).
std::unordered_map<std::string, std::uint64_t> read_meminfo(const HostRoots& roots) {
  std::string text = detail::read_required(roots.proc / "meminfo");
  std::unordered_map<std::string, std::uint64_t> values;
  std::string_view v = text;
  // Each pass uses up one line of v. A line with no colon is skipped, and so is a line whose first
  // value word is not a number. Example: "MemTotal:   16384 kB" gives MemTotal = 16777216.
  while (!v.empty()) {
    std::string_view line = detail::next_line(v);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view rest = line.substr(colon + 1);
    std::uint64_t value = 0;
    if (!detail::parse_number(detail::next_word(rest), value)) continue;
    if (detail::next_word(rest) == "kB") value *= 1024;
    // emplace keeps the first value when a key repeats.
    values.emplace(std::string(line.substr(0, colon)), value);
  }
  return values;
}

std::optional<std::uint64_t> lookup(const std::unordered_map<std::string, std::uint64_t>& values,
                                    const std::string& key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

double percent_of(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

}  // namespace

VirtualMemory read_virtual_memory(const HostRoots& roots) {
  const auto values = read_meminfo(roots);
  auto total = lookup(values, "MemTotal");
  auto free = lookup(values, "MemFree");
  if (!total || !free) throw ProcfsError("no MemTotal or MemFree in " + (roots.proc / "meminfo").string());
  VirtualMemory m;
  m.total = *total;
  m.free = *free;
  m.buffers = lookup(values, "Buffers");
  // SReclaimable is added only when Cached exists, so cached stays empty rather than holding
  // SReclaimable alone.
  if (auto cached = lookup(values, "Cached"))
    m.cached = *cached + lookup(values, "SReclaimable").value_or(0);
  m.shared = lookup(values, "Shmem");
  m.active = lookup(values, "Active");
  m.inactive = lookup(values, "Inactive");
  m.slab = lookup(values, "Slab");
  // Kernels before 3.14 lack MemAvailable: take what is free or quickly freed.
  m.available = lookup(values, "MemAvailable")
                    .value_or(m.free + m.buffers.value_or(0) + m.cached.value_or(0));
  // Clamped so the subtraction below cannot wrap. With total 1000 and available 1200, used becomes
  // 0 and percent becomes 0.
  if (m.available > m.total) m.available = m.total;
  m.used = m.total - m.available;
  m.percent = percent_of(m.used, m.total);
  return m;
}

SwapMemory read_swap_memory(const HostRoots& roots) {
  const auto values = read_meminfo(roots);
  SwapMemory s;
  s.total = lookup(values, "SwapTotal").value_or(0);
  s.free = lookup(values, "SwapFree").value_or(0);
  // Same clamp for swap. On a host without swap, total and free are 0, and percent_of returns 0
  // instead of dividing by zero.
  if (s.free > s.total) s.free = s.total;
  s.used = s.total - s.free;
  s.percent = percent_of(s.used, s.total);
  // vmstat is optional, and without it sin and sout stay 0. Example: pswpin 10 with a 4096-byte
  // page gives sin = 40960.
  if (auto vmstat = detail::read_optional(roots.proc / "vmstat")) {
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::string_view v = *vmstat;
    while (!v.empty()) {
      std::string_view line = detail::next_line(v);
      std::string_view key = detail::next_word(line);
      if (key == "pswpin") s.sin = detail::next_u64(line) * page;
      else if (key == "pswpout") s.sout = detail::next_u64(line) * page;
    }
  }
  return s;
}

}  // namespace vela::procfs
