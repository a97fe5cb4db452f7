// HostMetricsCollector over a fixture host: what a sample holds in each mode, shaped as the
// node status JSON that reports and `doctor system metrics` print.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "metricscollector/host_metrics_collector.hpp"
#include "nodestatus/json_mapping.hpp"
#include "testkit/temp_dir.hpp"

namespace vela::metricscollector {
namespace {

namespace fs = std::filesystem;
using Json = nodestatus::Json;

const std::string TCP_HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string socket_row(int sl, const std::string& state) {
  return "   " + std::to_string(sl) + ": 0100007F:1F90 0100007F:C350 " + state +
         " 00000000:00000000 00:00000000 00000000 0 0 " + std::to_string(1000 + sl) +
         " 1 0000000000000000 100 0 0 10 0\n";
}

// A small host: two processors, one disk with two partitions, tmpfs, overlay and a bind mount,
// sockets in every Linux state, twelve log folders.
struct FixtureHost {
  testkit::TempDir dir{"host-metrics"};
  procfs::HostRoots roots{dir / "proc", dir / "sys", dir / "log", {}};

  FixtureHost() {
    dir.write("proc/stat",
              "cpu  100 20 30 800 40 5 5 0 10 2\ncpu0 50 10 15 400 20 3 2 0 5 1\n"
              "cpu1 50 10 15 400 20 2 3 0 5 1\nintr 12345 0 1\nctxt 6789\nsoftirq 555 1 2\n");
    dir.write("proc/loadavg", "0.50 1.25 2.00 1/100 1234\n");
    dir.write("proc/meminfo",
              "MemTotal:        1000000 kB\nMemFree:          200000 kB\nMemAvailable:     600000 kB\n"
              "Buffers:           50000 kB\nCached:           300000 kB\nActive:           400000 kB\n"
              "Inactive:         250000 kB\nSwapTotal:        100000 kB\nSwapFree:          75000 kB\n"
              "Shmem:             10000 kB\nSlab:              40000 kB\nSReclaimable:      30000 kB\n");
    dir.write("proc/vmstat", "pswpin 10\npswpout 20\n");
    fs::create_directories(dir / "mnt/root");
    fs::create_directories(dir / "mnt/data");
    const std::string root = (dir / "mnt/root").string(), data = (dir / "mnt/data").string();
    dir.write("proc/self/mounts",
              "proc /proc proc rw,nosuid 0 0\n"
              "/dev/sda2 " + root + " ext4 rw,relatime 0 0\n"
              "tmpfs /run tmpfs rw,nosuid,size=812k 0 0\n"
              "overlay /merged overlay rw,lowerdir=/a 0 0\n"
              "/dev/sda1 " + data + " vfat rw,fmask=0077 0 0\n"
              "/dev/sda2 /srv/bound ext4 rw,relatime 0 0\n");
    dir.write("proc/partitions", "major minor  #blocks  name\n\n   8 0 100 sda\n   8 1 10 sda1\n   8 2 90 sda2\n");
    dir.write("proc/diskstats",
              "   8       0 sda 100 5 2000 30 200 7 4000 60 0 0 0 0 0 0 0 0 0\n"
              "   8       1 sda1 40 0 800 10 80 0 1600 20 0 0 0 0 0 0 0 0 0\n"
              "   8       2 sda2 60 5 1200 20 120 7 2400 40 0 0 0 0 0 0 0 0 0\n");
    dir.write("sys/block/sda/stat", "");
    dir.write("sys/devices/system/cpu/online", "0-1\n");
    // ESTABLISHED x2, SYN_SENT, SYN_RECV, FIN_WAIT1, FIN_WAIT2, TIME_WAIT, CLOSE, CLOSE_WAIT,
    // LAST_ACK, LISTEN, CLOSING (no field), NEW_SYN_RECV (no field).
    std::string tcp = TCP_HEADER;
    const char* states[] = {"01", "01", "02", "03", "04", "05", "06", "07", "08", "09", "0A", "0B", "0C"};
    for (int i = 0; i < 13; ++i) tcp += socket_row(i, states[i]);
    dir.write("proc/net/tcp", tcp);
    // UDP "connected" (01) is still no connection.
    dir.write("proc/net/udp", TCP_HEADER + socket_row(0, "01") + socket_row(1, "07"));
    dir.write("proc/net/dev",
              "Inter-|   Receive |  Transmit\n face |bytes packets errs drop fifo frame compressed multicast|"
              "bytes packets errs drop fifo colls carrier compressed\n"
              "    lo: 1000 10 1 2 0 0 0 0 3000 30 3 4 0 0 0 0\n");
    // Twelve folders of 1..12 KiB (the largest holds its bytes one level down), a file directly
    // in the log root and a link to a huge folder, neither of which counts.
    for (int i = 1; i <= 12; ++i)
      dir.write("log/app" + std::to_string(i) + (i == 12 ? "/deep/er/file" : "/file"), std::string(1024 * i, 'x'));
    dir.write("log/syslog", std::string(100000, 'x'));
    dir.write("elsewhere/big", std::string(200000, 'x'));
    fs::create_directory_symlink(dir / "elsewhere", dir / "log/linked");
  }
};

Json sample_json(const FixtureHost& host, bool verbose) {
  HostMetricsCollector collector(verbose, host.roots, std::chrono::milliseconds(0));
  return nodestatus::to_json(collector.collect_all());
}

TEST(HostMetricsCollector, FixtureHostShapedAsTheNodeStatusMessage) {
  FixtureHost host;
  const Json sample = sample_json(host, false);

  // Processor: counts, load in order; no physical core count without topology or cpuinfo.
  EXPECT_EQ(sample["cpu"]["logicalCount"], 2);
  EXPECT_FALSE(sample["cpu"].contains("count"));
  EXPECT_EQ(sample["cpu"]["loadAvg"], Json::parse("[0.5, 1.25, 2.0]"));
  EXPECT_TRUE(sample["cpu"].contains("times"));

  // Partitions: physical devices only, in mount order, a device mounted twice listed once.
  const Json& partitions = sample["disk"]["partitions"];
  ASSERT_EQ(partitions.size(), 2u) << partitions.dump();
  EXPECT_EQ(partitions[0]["device"], "/dev/sda2");
  EXPECT_EQ(partitions[0]["mountpoint"], (host.dir / "mnt/root").string());
  EXPECT_EQ(partitions[0]["fstype"], "ext4");
  EXPECT_EQ(partitions[0]["opts"], "rw,relatime");
  EXPECT_EQ(partitions[1]["device"], "/dev/sda1");
  for (const auto& p : partitions) {
    EXPECT_GT(std::stoll(p["usage"]["total"].get<std::string>()), 0) << p.dump();
    EXPECT_GT(p["maxfile"].get<int>(), 0);
  }

  // The ten largest log folders, largest first, sizes for people; links and loose files left out.
  const Json& top = sample["disk"]["topVarlog"];
  ASSERT_EQ(top.size(), 10u) << top.dump();
  EXPECT_EQ(top[0], (Json{{"path", (host.dir / "log/app12").string()}, {"size", "12.0 KB"}}));
  EXPECT_EQ(top[9], (Json{{"path", (host.dir / "log/app3").string()}, {"size", "3.0 KB"}}));

  EXPECT_EQ(sample["memory"]["virtualMemory"]["total"], std::to_string(1000000 * 1024LL));
  EXPECT_EQ(sample["memory"]["virtualMemory"]["available"], std::to_string(600000 * 1024LL));
  EXPECT_EQ(sample["memory"]["virtualMemory"]["percent"], 40.0);
  EXPECT_EQ(sample["memory"]["swapMemory"]["used"], std::to_string(25000 * 1024LL));

  // Every Linux state lands in its field; CLOSING and NEW_SYN_RECV have none; UDP never counts.
  EXPECT_EQ(sample["network"]["connections"], Json::parse(R"({"LISTEN": 1, "ESTABLISHED": 2, "TIMEWAIT": 1,
      "CLOSEWAIT": 1, "CLOSED": 1, "SYNSEND": 1, "SYNRECEIVED": 1, "FINWAIT1": 1, "FINWAIT2": 1,
      "LASTACK": 1})"));

  EXPECT_FALSE(sample.contains("clusterDetails"));
  EXPECT_TRUE(sample["timestamp"].is_string());
  EXPECT_TRUE(sample.contains("velaTelemetryVersion"));
}

TEST(HostMetricsCollector, CountersFrequencyAndIoOnlyWhenVerbose) {
  FixtureHost host;
  const Json quiet = sample_json(host, false);
  for (const auto* path : {"/cpu/stats", "/cpu/freq", "/disk/io", "/network/io"})
    EXPECT_FALSE(quiet.contains(Json::json_pointer(path))) << path;

  // No cpufreq on this host: the frequency is there, empty.
  Json verbose = sample_json(host, true);
  EXPECT_EQ(verbose["cpu"]["stats"], Json::parse(R"({"ctxSwitches": "6789", "interrupts": "12345",
                                                     "softInterrupts": "555"})"));
  EXPECT_EQ(verbose["cpu"]["freq"], Json::object());
  // Whole disks only: sda, not its partitions again.
  EXPECT_EQ(verbose["disk"]["io"], Json::parse(R"({"readBytes": "1024000", "readCount": "100", "readTime": "30",
      "writeBytes": "2048000", "writeCount": "200", "writeTime": "60"})"));
  EXPECT_EQ(verbose["network"]["io"], Json::parse(R"({"bytesRecv": "1000", "bytesSent": "3000", "dropin": "2",
      "dropout": "4", "errin": "1", "errout": "3", "packetsRecv": "10", "packetsSent": "30"})"));

  // Frequencies are cut to whole MHz.
  host.dir.write("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "2000999\n");
  host.dir.write("sys/devices/system/cpu/cpu0/cpufreq/scaling_min_freq", "800500\n");
  host.dir.write("sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq", "3500000\n");
  verbose = sample_json(host, true);
  EXPECT_EQ(verbose["cpu"]["freq"], Json::parse(R"({"current": "2000", "min": "800", "max": "3500"})"));
}

TEST(HostMetricsCollector, QuietHostAndMissingLogRoot) {
  FixtureHost host;
  host.dir.write("proc/net/tcp", TCP_HEADER + socket_row(0, "0B"));  // CLOSING only: no field
  fs::remove_all(host.dir / "log");
  const Json sample = sample_json(host, false);
  EXPECT_EQ(sample["network"]["connections"], Json::object());
  EXPECT_FALSE(sample["disk"].contains("topVarlog"));
}

TEST(HostMetricsCollector, EachCollectionKeepsItsLastResult) {
  FixtureHost host;
  HostMetricsCollector collector(false, host.roots, std::chrono::milliseconds(0));
  collector.collect_memory_metrics();
  EXPECT_EQ(collector.memory_metrics().virtual_memory().total(), 1000000 * 1024LL);
  EXPECT_FALSE(collector.cpu_metrics().has_times());  // not collected yet
  host.dir.write("proc/meminfo", "MemTotal: 2000 kB\nMemFree: 1000 kB\n");
  collector.collect_memory_metrics();
  EXPECT_EQ(collector.memory_metrics().virtual_memory().total(), 2000 * 1024LL);
}

TEST(HostMetricsCollector, AMissingRequiredFileFailsTheSample) {
  FixtureHost host;
  fs::remove(host.dir / "proc/meminfo");
  HostMetricsCollector collector(false, host.roots, std::chrono::milliseconds(0));
  EXPECT_THROW(collector.collect_all(), procfs::ProcfsError);
}

}  // namespace
}  // namespace vela::metricscollector
