/*
 * Fills the SystemMetrics message from the procfs readers, with one collect_* per section. Each
 * collect_* builds a fresh message, so repeated fields such as load averages and partitions never
 * pile up across calls. It then moves that message into its member and returns a reference, valid
 * until the same collect_* runs again. Unsigned counters are clamped into the message's signed
 * fields instead of wrapping, and readings a host may lack stay unset instead of 0. collect_all
 * copies the four sections into the sample and stamps it after they finish.
 */
#include "metricscollector/host_metrics_collector.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>

#include "procfs/cpu.hpp"
#include "procfs/disks.hpp"
#include "procfs/folder_sizes.hpp"
#include "procfs/memory.hpp"
#include "procfs/network.hpp"
#include "utils/version.hpp"

namespace vela::metricscollector {
namespace {

// Clamps instead of wrapping: 2^64 − 1 gives INT64_MAX, while any value up to INT64_MAX passes
// unchanged.
std::int64_t as_int64(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
}

// Whole MHz, the fraction cut off.
std::int64_t whole_mhz(double mhz) { return std::isfinite(mhz) && mhz > 0 ? static_cast<std::int64_t>(mhz) : 0; }

// The socket counts go into the field named like the state, so the message's field names
// are the one list of states it keeps.
void set_connection_count(telemetry::NetworkConnections& connections, const std::string& state, std::uint64_t count) {
  // The field is looked up by reflection on the state name. A name with no field, or a field that
  // is not int32, is dropped without error, and a count above INT32_MAX is stored as INT32_MAX.
  const auto* field = connections.GetDescriptor()->FindFieldByName(state);
  if (field == nullptr || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_INT32) return;
  const auto clamped = static_cast<std::int32_t>(std::min<std::uint64_t>(count, INT32_MAX));
  connections.GetReflection()->SetInt32(&connections, field, clamped);
}

}  // namespace

HostMetricsCollector::HostMetricsCollector(bool verbose, procfs::HostRoots roots, std::chrono::milliseconds cpu_window)
    : verbose_(verbose), roots_(std::move(roots)), cpu_window_(cpu_window) {}

telemetry::SystemMetrics HostMetricsCollector::collect_all() {
  telemetry::SystemMetrics sample;
  *sample.mutable_cpu() = collect_cpu_metrics();
  *sample.mutable_disk() = collect_disk_metrics();
  *sample.mutable_memory() = collect_memory_metrics();
  *sample.mutable_network() = collect_network_metrics();
  // Taken after all four sections, so it marks the end of the sample, after the CPU window has
  // passed.
  sample.set_timestamp(static_cast<std::int64_t>(std::time(nullptr)));
  sample.set_velatelemetryversion(utils::get_binary_version());
  return sample;
}

const telemetry::CpuMetrics& HostMetricsCollector::collect_cpu_metrics() {
  telemetry::CpuMetrics cpu;
  const auto shares = procfs::sample_cpu_percent(roots_, cpu_window_);
  auto* times = cpu.mutable_times();
  times->set_user(shares.user);
  times->set_nice(shares.nice);
  times->set_system(shares.system);
  times->set_idle(shares.idle);
  if (verbose_) {
    // The counters go through as_int64 because the message fields are signed.
    const auto counts = procfs::read_cpu_stats(roots_);
    auto* stats = cpu.mutable_stats();
    stats->set_ctx_switches(as_int64(counts.ctx_switches));
    stats->set_interrupts(as_int64(counts.interrupts));
    stats->set_soft_interrupts(as_int64(counts.soft_interrupts));
    stats->set_syscalls(as_int64(counts.syscalls));
    // Present even when the host tells no frequency (an empty object then).
    auto* freq = cpu.mutable_freq();
    if (const auto mhz = procfs::read_cpu_frequency(roots_)) {
      // Each bound is cut to whole MHz on its own: a current of 2399.9 gives 2399, and a bound of
      // 0 or NaN is sent as 0.
      freq->set_current(whole_mhz(mhz->current));
      freq->set_min(whole_mhz(mhz->min));
      freq->set_max(whole_mhz(mhz->max));
    }
  }
  // count is left unset when the physical core count is unknown, while logical_count is always
  // set.
  if (const auto cores = procfs::physical_core_count(roots_)) cpu.set_count(*cores);
  cpu.set_logical_count(procfs::logical_cpu_count(roots_));
  const auto load = procfs::read_load_average(roots_);
  // Always exactly three entries, in 1, 5 and 15 minute order, narrowed to float.
  for (double figure : {load.one, load.five, load.fifteen}) cpu.add_load_avg(static_cast<float>(figure));
  cpu_ = std::move(cpu);
  return cpu_;
}

const telemetry::DiskMetrics& HostMetricsCollector::collect_disk_metrics() {
  telemetry::DiskMetrics disk;
  for (const auto& found : procfs::read_disk_partitions(roots_)) {
    auto* partition = disk.add_partitions();
    partition->set_device(found.mount.device);
    partition->set_mountpoint(found.mount.mountpoint);
    partition->set_fstype(found.mount.fstype);
    partition->set_opts(found.mount.options);
    // maxfile and maxpath are capped at INT32_MAX before narrowing; absent limits leave the fields
    // unset.
    if (found.maxfile) partition->set_maxfile(static_cast<std::int32_t>(std::min<long>(*found.maxfile, INT32_MAX)));
    if (found.maxpath) partition->set_maxpath(static_cast<std::int32_t>(std::min<long>(*found.maxpath, INT32_MAX)));
    // A mount point that cannot be queried (gone, no rights) is listed without usage.
    if (found.usage) {
      auto* usage = partition->mutable_usage();
      usage->set_total(as_int64(found.usage->total));
      usage->set_used(as_int64(found.usage->used));
      usage->set_free(as_int64(found.usage->free));
      usage->set_percent(found.usage->percent);
    }
  }
  // Lists the TOP_VARLOG_COUNT largest folders under roots_.var_log. Their sizes go out as
  // formatted text, not as numbers.
  for (const auto& folder : procfs::largest_folders(roots_.var_log, TOP_VARLOG_COUNT)) {
    auto* log = disk.add_top_varlog();
    log->set_path(folder.path.string());
    log->set_size(sizeof_fmt(static_cast<double>(folder.bytes)));
  }
  if (verbose_) {
    const auto totals = procfs::read_disk_io(roots_);
    auto* io = disk.mutable_io();
    io->set_read_count(as_int64(totals.read_count));
    io->set_write_count(as_int64(totals.write_count));
    io->set_read_bytes(as_int64(totals.read_bytes));
    io->set_write_bytes(as_int64(totals.write_bytes));
    io->set_read_time(as_int64(totals.read_time));
    io->set_write_time(as_int64(totals.write_time));
  }
  disk_ = std::move(disk);
  return disk_;
}

const telemetry::MemoryMetrics& HostMetricsCollector::collect_memory_metrics() {
  telemetry::MemoryMetrics memory;
  const auto ram = procfs::read_virtual_memory(roots_);
  auto* virtual_memory = memory.mutable_virtual_memory();
  virtual_memory->set_total(as_int64(ram.total));
  virtual_memory->set_used(as_int64(ram.used));
  virtual_memory->set_free(as_int64(ram.free));
  virtual_memory->set_available(as_int64(ram.available));
  virtual_memory->set_percent(ram.percent);
  // The optional memory figures are set only when the host reports them, so a missing one is
  // absent instead of 0.
  if (ram.active) virtual_memory->set_active(as_int64(*ram.active));
  if (ram.inactive) virtual_memory->set_inactive(as_int64(*ram.inactive));
  if (ram.buffers) virtual_memory->set_buffers(as_int64(*ram.buffers));
  if (ram.cached) virtual_memory->set_cached(as_int64(*ram.cached));
  if (ram.shared) virtual_memory->set_shared(as_int64(*ram.shared));
  if (ram.slab) virtual_memory->set_slab(as_int64(*ram.slab));

  const auto swap = procfs::read_swap_memory(roots_);
  auto* swap_memory = memory.mutable_swap_memory();
  swap_memory->set_total(as_int64(swap.total));
  swap_memory->set_used(as_int64(swap.used));
  swap_memory->set_free(as_int64(swap.free));
  swap_memory->set_percent(swap.percent);
  swap_memory->set_sin(as_int64(swap.sin));
  swap_memory->set_sout(as_int64(swap.sout));
  memory_ = std::move(memory);
  return memory_;
}

const telemetry::NetworkMetrics& HostMetricsCollector::collect_network_metrics() {
  telemetry::NetworkMetrics network;
  // Always present: a host without connections shows an empty object.
  auto* connections = network.mutable_connections();
  // Counts are first renamed to the message's state names by schema_state_counts, then matched to
  // fields by set_connection_count.
  for (const auto& [state, count] : procfs::schema_state_counts(procfs::count_tcp_states(roots_)))
    set_connection_count(*connections, state, count);
  if (verbose_) {
    // Network I/O totals are read only in verbose mode and clamped like the disk counters.
    const auto totals = procfs::read_network_io(roots_);
    auto* io = network.mutable_io();
    io->set_bytes_sent(as_int64(totals.bytes_sent));
    io->set_bytes_recv(as_int64(totals.bytes_recv));
    io->set_packets_sent(as_int64(totals.packets_sent));
    io->set_packets_recv(as_int64(totals.packets_recv));
    io->set_errin(as_int64(totals.errin));
    io->set_errout(as_int64(totals.errout));
    io->set_dropin(as_int64(totals.dropin));
    io->set_dropout(as_int64(totals.dropout));
  }
  network_ = std::move(network);
  return network_;
}

}  // namespace vela::metricscollector
