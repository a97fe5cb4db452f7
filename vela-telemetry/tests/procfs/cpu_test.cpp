/*
 * Checks the procfs CPU readers against files written into a temporary folder that HostRoots uses
 * in place of /proc and /sys. Each test builds its own Fixture, writes only the files its case
 * needs, and calls the reader directly; failures surface as ProcfsError. The cases cover
 * /proc/stat times and counters, percentages between two samples, cpufreq averaging, core counts
 * from /sys topology with a cpuinfo fallback, and load averages.
 */
#include <gtest/gtest.h>

#include "procfs/cpu.hpp"
#include "testkit/temp_dir.hpp"

namespace vela::procfs {
namespace {

// The aggregate cpu line holds user, nice, system, idle, iowait, irq, softirq, steal, guest and
// guest_nice, so user is 100, idle 800, steal 0 and guest_nice 2; the two per-processor lines give
// the logical count.
constexpr const char* STAT =
    "cpu  100 20 30 800 40 5 5 0 10 2\n"
    "cpu0 50 10 15 400 20 3 2 0 5 1\n"
    "cpu1 50 10 15 400 20 2 3 0 5 1\n"
    "intr 12345 0 1 2\n"
    "ctxt 6789\n"
    "btime 1700000000\n"
    "processes 42\n"
    "softirq 555 1 2 3\n";

struct Fixture {
  testkit::TempDir dir{"procfs-cpu"};
  HostRoots roots{dir / "proc", dir / "sys", dir / "log", {}};
};

TEST(CpuReader, TimesAndCountersFromStat) {
  Fixture f;
  f.dir.write("proc/stat", STAT);
  CpuTimes t = read_cpu_times(f.roots);
  EXPECT_EQ(t.user, 100u);
  EXPECT_EQ(t.idle, 800u);
  EXPECT_EQ(t.steal, 0u);
  EXPECT_EQ(t.guest_nice, 2u);
  CpuStats s = read_cpu_stats(f.roots);
  EXPECT_EQ(s.ctx_switches, 6789u);
  EXPECT_EQ(s.interrupts, 12345u);
  EXPECT_EQ(s.soft_interrupts, 555u);
  // No line gives a syscall count, so it reads 0.
  EXPECT_EQ(s.syscalls, 0u);
  // No /sys online list: the per-processor lines count.
  EXPECT_EQ(logical_cpu_count(f.roots), 2);
}

// The error names the missing file; a stat file without a cpu line also throws.
TEST(CpuReader, MissingStatIsAnErrorNamingTheFile) {
  Fixture f;
  try {
    read_cpu_times(f.roots);
    FAIL() << "no error";
  } catch (const ProcfsError& e) {
    EXPECT_NE(std::string(e.what()).find("proc/stat"), std::string::npos) << e.what();
  }
  f.dir.write("proc/stat", "intr 1\n");
  EXPECT_THROW(read_cpu_times(f.roots), ProcfsError);
}

TEST(CpuPercent, DeltaOverEveryCountedMode) {
  struct Case {
    const char* name;
    CpuTimes before, after;
    CpuPercent expected;
  };
  const Case cases[] = {
      // 100 ticks elapsed: 20 user, 10 nice, 10 system, 50 idle, 5 iowait, 5 irq.
      {"plain", {100, 10, 10, 100, 0, 0, 0, 0, 0, 0}, {120, 20, 20, 150, 5, 5, 0, 0, 0, 0}, {20, 10, 10, 50}},
      // Guest time is inside user already: 40 user ticks of which 30 guest, 40 idle -> 50/50.
      {"guest not counted twice", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {40, 0, 0, 40, 0, 0, 0, 0, 30, 0}, {50, 0, 0, 50}},
      // Steal counts in the total.
      {"steal", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {25, 0, 0, 25, 0, 0, 0, 50, 0, 0}, {25, 0, 0, 25}},
      // An idle counter that went backwards (seen with iowait accounting) counts 0.
      {"backwards", {0, 0, 0, 100, 0, 0, 0, 0, 0, 0}, {50, 0, 0, 90, 0, 0, 0, 0, 0, 0}, {100, 0, 0, 0}},
      {"no time passed", {5, 5, 5, 5, 0, 0, 0, 0, 0, 0}, {5, 5, 5, 5, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  // Only the four shown fields are compared. In backwards, idle's delta of -10 is taken as 0, so
  // the total is 50 user ticks and user is 100. In the last case the total is 0, and every share
  // must come out 0 rather than dividing by zero.
  for (const Case& c : cases) {
    CpuPercent p = cpu_percent_between(c.before, c.after);
    EXPECT_DOUBLE_EQ(p.user, c.expected.user) << c.name;
    EXPECT_DOUBLE_EQ(p.nice, c.expected.nice) << c.name;
    EXPECT_DOUBLE_EQ(p.system, c.expected.system) << c.name;
    EXPECT_DOUBLE_EQ(p.idle, c.expected.idle) << c.name;
  }
}

// Topology and an online list are present, yet without cpufreq files there is no frequency.
TEST(CpuReader, FrequencyAbsentWithoutCpufreq) {
  Fixture f;
  f.dir.write("sys/devices/system/cpu/cpu0/topology/core_id", "0\n");
  f.dir.write("sys/devices/system/cpu/online", "0\n");
  EXPECT_FALSE(read_cpu_frequency(f.roots).has_value());
}

// Values are in kHz: current averages 2000000 and 3000000 to 2500000 kHz, that is 2500 MHz, and
// min and max give 800 and 3500.
TEST(CpuReader, FrequencyAveragedOverProcessorsInMhz) {
  Fixture f;
  f.dir.write("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "2000000\n");
  f.dir.write("sys/devices/system/cpu/cpu0/cpufreq/scaling_min_freq", "800000\n");
  f.dir.write("sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq", "3500000\n");
  f.dir.write("sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq", "3000000\n");
  f.dir.write("sys/devices/system/cpu/cpu1/cpufreq/scaling_min_freq", "800000\n");
  f.dir.write("sys/devices/system/cpu/cpu1/cpufreq/scaling_max_freq", "3500000\n");
  f.dir.write("sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq", "9999999\n");  // not a cpuN
  auto freq = read_cpu_frequency(f.roots);
  ASSERT_TRUE(freq.has_value());
  EXPECT_DOUBLE_EQ(freq->current, 2500);
  EXPECT_DOUBLE_EQ(freq->min, 800);
  EXPECT_DOUBLE_EQ(freq->max, 3500);
}

// Physical cores are the distinct (package, core) pairs, so 2 packages times 2 cores gives 4,
// while the online range 0-7 gives 8 logical processors.
TEST(CpuReader, PhysicalCoresCountDistinctPackageCorePairs) {
  {
    // Two packages, each with cores 0 and 1, two threads per core: 8 logical, 4 physical.
    Fixture f;
    int cpu = 0;
    for (int package = 0; package < 2; ++package)
      for (int core = 0; core < 2; ++core)
        for (int thread = 0; thread < 2; ++thread, ++cpu) {
          const std::string base = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
          f.dir.write(base + "physical_package_id", std::to_string(package) + "\n");
          f.dir.write(base + "core_id", std::to_string(core) + "\n");
        }
    f.dir.write("sys/devices/system/cpu/online", "0-7\n");
    EXPECT_EQ(physical_core_count(f.roots), 4);
    EXPECT_EQ(logical_cpu_count(f.roots), 8);
  }
  {
    // No topology in /sys: cpuinfo's pairs.
    Fixture f;
    f.dir.write("proc/cpuinfo",
                "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
                "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 0\n\n"
                "processor\t: 2\nphysical id\t: 1\ncore id\t\t: 0\n\n");
    // cpuinfo's pairs are (0,0), (0,0) and (1,0), giving 2 cores; the online list 0-1,3,5-6
    // expands to 0, 1, 3, 5 and 6, giving 5 logical processors rather than the 3 that cpuinfo
    // lists.
    f.dir.write("sys/devices/system/cpu/online", "0-1,3,5-6\n");
    EXPECT_EQ(physical_core_count(f.roots), 2);
    EXPECT_EQ(logical_cpu_count(f.roots), 5);
  }
  {
    // Neither tells: unset.
    Fixture f;
    // There are no physical id or core id lines, so there is no pair to count.
    f.dir.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: virtual\n");
    EXPECT_FALSE(physical_core_count(f.roots).has_value());
  }
}

TEST(CpuReader, LoadAverages) {
  Fixture f;
  f.dir.write("proc/loadavg", "0.52 1.25 3.00 2/345 6789\n");
  LoadAverage load = read_load_average(f.roots);
  EXPECT_DOUBLE_EQ(load.one, 0.52);
  EXPECT_DOUBLE_EQ(load.five, 1.25);
  EXPECT_DOUBLE_EQ(load.fifteen, 3.0);
  // An unparsable loadavg throws instead of giving zeros.
  f.dir.write("proc/loadavg", "garbage\n");
  EXPECT_THROW(read_load_average(f.roots), ProcfsError);
}

}  // namespace
}  // namespace vela::procfs
