// Driver of host_metrics.bench.sh: one reader operation per run, output discarded.
//   host-metrics-bench sample       every figure of a host sample but the CPU window
//   host-metrics-bench host-sample  HostMetricsCollector's verbose sample, CPU window and log walk aside
//   host-metrics-bench varlog DIR   the largest folders under DIR
//   host-metrics-bench sockets      TCP sockets counted by state
//   host-metrics-bench processes    the ps aux process list
#include <cstdio>
#include <string>

#include "metricscollector/host_metrics_collector.hpp"
#include "procfs/cpu.hpp"
#include "procfs/disks.hpp"
#include "procfs/folder_sizes.hpp"
#include "procfs/memory.hpp"
#include "procfs/network.hpp"
#include "procfs/processes.hpp"

using namespace vela::procfs;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const HostRoots roots;
  std::size_t items = 0;
  if (mode == "sample") {
    items += read_cpu_times(roots).user > 0;
    items += read_cpu_stats(roots).ctx_switches > 0;
    items += read_cpu_frequency(roots).has_value();
    items += static_cast<std::size_t>(physical_core_count(roots).value_or(0));
    items += static_cast<std::size_t>(logical_cpu_count(roots));
    items += read_load_average(roots).one > 0;
    items += read_disk_partitions(roots).size();
    items += read_disk_io(roots).read_count > 0;
    items += read_virtual_memory(roots).total > 0;
    items += read_swap_memory(roots).total > 0;
    items += schema_state_counts(count_tcp_states(roots)).size();
    items += read_network_io(roots).bytes_recv > 0;
  } else if (mode == "host-sample") {
    HostRoots no_walk;
    no_walk.var_log = "/nonexistent";  // the log folder walk is measured on its own (varlog)
    vela::metricscollector::HostMetricsCollector collector(true, no_walk, std::chrono::milliseconds(0));
    items = static_cast<std::size_t>(collector.collect_all().ByteSizeLong());
  } else if (mode == "varlog" && argc > 2) {
    items = largest_folders(argv[2]).size();
  } else if (mode == "sockets") {
    for (auto count : count_tcp_states(roots)) items += count;
  } else if (mode == "processes") {
    items = read_processes(roots).size();
  } else {
    std::fprintf(stderr, "usage: host-metrics-bench sample | host-sample | varlog DIR | sockets | processes\n");
    return 2;
  }
  std::printf("%zu\n", items);
  return 0;
}
