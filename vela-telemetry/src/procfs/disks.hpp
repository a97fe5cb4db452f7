#pragma once
// Mounted file systems on physical devices, their usage, and disk I/O totals.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "procfs/host_roots.hpp"

namespace vela::procfs {

// One line of a mount table (octal escapes such as "\040" decoded).
struct MountEntry {
  std::string device, mountpoint, fstype, options;
};

// Bytes, like df: total = blocks * fragment size, used = (blocks - free blocks) * fragment
// size, free = blocks available to unprivileged users; percent = used / (used + free) * 100
// rounded to one decimal (df's "Use%" is that share rounded up to a whole number).
struct DiskUsage {
  std::uint64_t total = 0, used = 0, free = 0;
  double percent = 0;
};

struct DiskPartition {
  MountEntry mount;
  std::optional<long> maxfile, maxpath;  // pathconf's name and path limits, when told
  std::optional<DiskUsage> usage;        // empty when the mount point cannot be queried
};

// Totals since boot; bytes count 512-byte sectors, times are milliseconds.
struct DiskIo {
  std::uint64_t read_count = 0, write_count = 0, read_bytes = 0, write_bytes = 0, read_time = 0,
                write_time = 0;
};

std::vector<MountEntry> read_mount_table(const std::filesystem::path& mounts_file);
// Names of block devices the kernel knows (<proc>/partitions and <proc>/diskstats).
std::set<std::string> read_block_device_names(const HostRoots& roots);

// Mounts whose device is a known block device ("/dev/<name>", or a link such as
// /dev/mapper/x or /dev/disk/by-uuid/y that resolves to one), in mount-table order. A device
// mounted more than once (bind mounts, the same file system at two places) is listed at its
// first mount only. Pseudo file systems (proc, tmpfs, overlay, cgroup...) have no block
// device and drop out.
std::vector<MountEntry> select_physical_mounts(const std::vector<MountEntry>& mounts,
                                               const std::set<std::string>& block_devices);

std::optional<DiskUsage> read_disk_usage(const std::filesystem::path& mountpoint);

// select_physical_mounts over the roots' mount table, with usage and path limits.
std::vector<DiskPartition> read_disk_partitions(const HostRoots& roots);

// Sums <proc>/diskstats over whole disks only: names listed in <sys>/block, leaving out
// devices stacked on others (device mapper, md: their I/O reaches the disks below), loop and
// ram devices, and every partition, so no transfer is counted twice.
DiskIo read_disk_io(const HostRoots& roots);

}  // namespace vela::procfs
