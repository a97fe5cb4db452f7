/*
 * Feeds read_virtual_memory and read_swap_memory hand-written meminfo and vmstat files and checks
 * the figures derived from them: used as total minus available, cached including SReclaimable, and
 * swap traffic turned from pages into bytes. A second test covers fallbacks for a kernel with no
 * MemAvailable, Shmem, Slab or vmstat, and a file that cannot be parsed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "procfs/memory.hpp"
#include "testkit/temp_dir.hpp"

namespace vela::procfs {
namespace {

constexpr std::uint64_t KB = 1024;

TEST(MemoryReader, FreeStyleFormulas) {
  testkit::TempDir dir("procfs-mem");
  HostRoots roots{dir / "proc", dir / "sys", dir / "log", {}};
  dir.write("proc/meminfo",
            "MemTotal:        1000000 kB\n"
            "MemFree:          200000 kB\n"
            "MemAvailable:     600000 kB\n"
            "Buffers:           50000 kB\n"
            "Cached:           300000 kB\n"
            "SwapCached:            0 kB\n"
            "Active:           400000 kB\n"
            "Inactive:         250000 kB\n"
            "SwapTotal:        100000 kB\n"
            "SwapFree:          75000 kB\n"
            "Shmem:             10000 kB\n"
            "Slab:              40000 kB\n"
            "SReclaimable:      30000 kB\n"
            "HugePages_Total:       0\n");
  dir.write("proc/vmstat", "nr_free_pages 1\npswpin 10\npswpout 20\n");
  VirtualMemory m = read_virtual_memory(roots);
  EXPECT_EQ(m.total, 1000000 * KB);
  EXPECT_EQ(m.free, 200000 * KB);
  EXPECT_EQ(m.available, 600000 * KB);
  EXPECT_EQ(m.used, 400000 * KB);  // total - available
  // Percent is used over total: 400000 / 1000000 = 40.
  EXPECT_DOUBLE_EQ(m.percent, 40.0);
  EXPECT_EQ(m.buffers, 50000 * KB);
  EXPECT_EQ(m.cached, 330000 * KB);  // Cached + SReclaimable
  EXPECT_EQ(m.shared, 10000 * KB);
  EXPECT_EQ(m.active, 400000 * KB);
  EXPECT_EQ(m.inactive, 250000 * KB);
  EXPECT_EQ(m.slab, 40000 * KB);

  SwapMemory s = read_swap_memory(roots);
  EXPECT_EQ(s.total, 100000 * KB);
  // SwapTotal minus SwapFree: 100000 - 75000 = 25000 kB, which is 25 percent of the total.
  EXPECT_EQ(s.used, 25000 * KB);
  EXPECT_EQ(s.free, 75000 * KB);
  EXPECT_DOUBLE_EQ(s.percent, 25.0);
  // pswpin and pswpout count pages, so 10 pages become 10 times the page size in bytes, 40960 on 4
  // KiB pages.
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(s.sin, 10 * page);
  EXPECT_EQ(s.sout, 20 * page);
}

TEST(MemoryReader, OldKernelWithoutAvailableAndNoSwap) {
  testkit::TempDir dir("procfs-mem");
  HostRoots roots{dir / "proc", dir / "sys", dir / "log", {}};
  dir.write("proc/meminfo",
            "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 100 kB\nCached: 200 kB\n"
            "SwapTotal: 0 kB\nSwapFree: 0 kB\n");
  VirtualMemory m = read_virtual_memory(roots);
  // Without MemAvailable the estimate is MemFree + Buffers + Cached = 100 + 100 + 200 = 400 kB,
  // and used then follows as 1000 - 400 = 600 kB.
  EXPECT_EQ(m.available, 400 * KB);
  EXPECT_EQ(m.used, 600 * KB);
  EXPECT_FALSE(m.shared.has_value());
  EXPECT_FALSE(m.slab.has_value());
  SwapMemory s = read_swap_memory(roots);  // no vmstat either
  EXPECT_EQ(s.total, 0u);
  // With no swap the percent must come out as 0 rather than from a division by a zero total.
  EXPECT_DOUBLE_EQ(s.percent, 0.0);
  EXPECT_EQ(s.sin, 0u);

  dir.write("proc/meminfo", "Garbage\n");
  // A meminfo holding none of the expected fields must raise ProcfsError instead of returning
  // zeros.
  EXPECT_THROW(read_virtual_memory(roots), ProcfsError);
}

}  // namespace
}  // namespace vela::procfs
