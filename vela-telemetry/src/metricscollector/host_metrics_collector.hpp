#pragma once
// One sample of the local host as a SystemMetrics message: processor, file systems, the
// largest /var/log folders, memory and swap, socket counts by state and (verbose only) the
// counters and I/O totals. Readings come from src/procfs; this class only shapes them.
//
//   HostMetricsCollector collector(/*verbose=*/true);
//   telemetry::SystemMetrics sample = collector.collect_all();   // blocks for the CPU window
//   nodestatus::to_json(sample);                                   // the JSON form
//
// collect_all() runs the four collect_* operations in order and keeps each result, readable
// afterwards through cpu_metrics() ... network_metrics(). A file the readers cannot do without
// (/proc/stat, /proc/meminfo) throws procfs::ProcfsError; the rest degrade to absent fields.
// One object is used by one thread at a time.
#include <chrono>

#include "nodestatus/schema.hpp"
#include "procfs/host_roots.hpp"
#include "procfs/size_format.hpp"

namespace vela::metricscollector {

namespace telemetry = nodestatus::telemetry;

// Byte counts for people ("1.5 KB", "1024.0 KB"), as the log folder sizes are shown.
using procfs::sizeof_fmt;

class HostMetricsCollector {
 public:
  // How many of the largest folders under the log root are listed.
  static constexpr std::size_t TOP_VARLOG_COUNT = 10;

  // `verbose` adds CPU counters and frequency, disk I/O and network I/O. `roots` says where
  // /proc, /sys and /var/log are; `cpu_window` is how long the processor times are watched.
  explicit HostMetricsCollector(bool verbose = false, procfs::HostRoots roots = {},
                                std::chrono::milliseconds cpu_window = std::chrono::seconds(1));

  telemetry::SystemMetrics collect_all();

  const telemetry::CpuMetrics& collect_cpu_metrics();
  const telemetry::DiskMetrics& collect_disk_metrics();
  const telemetry::MemoryMetrics& collect_memory_metrics();
  const telemetry::NetworkMetrics& collect_network_metrics();

  const telemetry::CpuMetrics& cpu_metrics() const { return cpu_; }
  const telemetry::DiskMetrics& disk_metrics() const { return disk_; }
  const telemetry::MemoryMetrics& memory_metrics() const { return memory_; }
  const telemetry::NetworkMetrics& network_metrics() const { return network_; }

  bool verbose() const { return verbose_; }

 private:
  bool verbose_;
  procfs::HostRoots roots_;
  std::chrono::milliseconds cpu_window_;
  telemetry::CpuMetrics cpu_;
  telemetry::DiskMetrics disk_;
  telemetry::MemoryMetrics memory_;
  telemetry::NetworkMetrics network_;
};

}  // namespace vela::metricscollector
