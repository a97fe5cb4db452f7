#pragma once
// Processor figures: times per mode, their shares over a window, counters, frequency, core
// counts and load averages.
#include <chrono>
#include <cstdint>
#include <optional>

#include "procfs/host_roots.hpp"

namespace vela::procfs {

// Cumulative clock ticks per mode since boot, summed over all processors (the "cpu" line of
// <proc>/stat). guest and guest_nice are already included in user and nice by the kernel.
struct CpuTimes {
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                steal = 0, guest = 0, guest_nice = 0;
};

// Shares in percent of all processor time during a window.
struct CpuPercent {
  double user = 0, nice = 0, system = 0, idle = 0;
};

// Counts since boot. Linux keeps no system call counter, so syscalls stays 0.
struct CpuStats {
  std::uint64_t ctx_switches = 0, interrupts = 0, soft_interrupts = 0, syscalls = 0;
};

// MHz, averaged over the processors that report it.
struct CpuFrequency {
  double current = 0, min = 0, max = 0;
};

struct LoadAverage {
  double one = 0, five = 0, fifteen = 0;
};

CpuTimes read_cpu_times(const HostRoots& roots);
CpuStats read_cpu_stats(const HostRoots& roots);
// Empty when the host exposes no cpufreq data (many virtual machines).
std::optional<CpuFrequency> read_cpu_frequency(const HostRoots& roots);
// Distinct (package, core) pairs; empty when neither /sys topology nor cpuinfo tells them.
std::optional<int> physical_core_count(const HostRoots& roots);
// Processors online (<sys>/devices/system/cpu/online), else the "cpuN" lines of <proc>/stat.
int logical_cpu_count(const HostRoots& roots);
LoadAverage read_load_average(const HostRoots& roots);

// Shares between two readings: each mode's delta over the delta of user + nice + system +
// idle + iowait + irq + softirq + steal (guest time is inside user/nice already). A counter
// that went backwards counts 0; no elapsed ticks gives all zeros.
CpuPercent cpu_percent_between(const CpuTimes& before, const CpuTimes& after);

// Reads the times, waits `window`, reads again. Blocks for the whole window.
CpuPercent sample_cpu_percent(const HostRoots& roots,
                              std::chrono::milliseconds window = std::chrono::seconds(1));

}  // namespace vela::procfs
