/*
 * Builds the disk view from the mount table, the kernel's block device lists and sysfs.
 * read_disk_partitions chains read_mount_table, read_block_device_names and
 * select_physical_mounts, then queries each chosen mount point with statvfs and pathconf. Mount
 * sources are matched to kernel device names either directly or after their links are resolved. A
 * set of names already seen keeps one entry per device. read_disk_io works on its own: it sums
 * diskstats lines for the names that counted_as_disk accepts as whole disks that are not stacked.
 */
#include "procfs/disks.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "procfs/file_reading.hpp"

namespace vela::procfs {
namespace {

// Mount tables write blanks, tabs, line ends and backslashes in names as "\ooo".
std::string decode_mount_field(std::string_view field) {
  // Only a backslash followed by three octal digits, the first of them 0 to 3 so the value fits
  // one byte, is decoded; "\040" gives 0*64 + 4*8 + 0 = 32, a blank. Anything else is copied
  // unchanged.
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The kernel's name of the block device behind a mount source, or "" when it is none.
std::string block_device_of(const std::string& device, const std::set<std::string>& block_devices) {
  // Sources outside /dev/ (proc, tmpfs, network shares and the like) have no block device.
  if (!starts_with(device, "/dev/")) return {};
  std::string name = device.substr(5);
  // A direct match: "/dev/sda1" gives "sda1" when the kernel lists sda1.
  if (block_devices.count(name)) return name;
  // /dev/mapper/x, /dev/disk/by-uuid/y and the like are links to the kernel's node.
  char resolved[PATH_MAX];
  // realpath follows every link. A path it cannot resolve, such as a vanished device, counts as no
  // block device.
  if (::realpath(device.c_str(), resolved) == nullptr) return {};
  std::string_view real = resolved;
  if (!starts_with(real, "/dev/")) return {};
  name = std::string(real.substr(5));
  return block_devices.count(name) ? name : std::string();
}

// Devices whose transfers are counted elsewhere or touch no disk.
bool counted_as_disk(const HostRoots& roots, std::string_view name) {
  // loop, ram and zram devices are skipped by name prefix.
  for (std::string_view skipped : {"loop", "ram", "zram"})
    if (starts_with(name, skipped)) return false;
  std::string sys_name(name);
  for (char& c : sys_name)
    if (c == '/') c = '!';  // cciss/c0d0 is cciss!c0d0 in sysfs
  const auto dir = roots.sys / "block" / sys_name;
  // ec is shared. When slaves is missing, is_empty sets it, and the following `|| ec` then counts
  // the device as a disk. A non-empty slaves folder marks a stacked device, which is not counted.
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return false;  // a partition, or unknown
  // Stacked devices (device mapper, md) pass their I/O on to the disks below them.
  return std::filesystem::is_empty(dir / "slaves", ec) || ec;
}

}  // namespace

std::vector<MountEntry> read_mount_table(const std::filesystem::path& mounts_file) {
  std::string text = detail::read_required(mounts_file);
  std::vector<MountEntry> mounts;
  std::string_view v = text;
  while (!v.empty()) {
    std::string_view line = detail::next_line(v);
    MountEntry entry;
    // Only the first four fields are kept, so the dump and pass numbers are ignored. A blank line
    // yields empty fields and is dropped below.
    entry.device = decode_mount_field(detail::next_word(line));
    entry.mountpoint = decode_mount_field(detail::next_word(line));
    entry.fstype = decode_mount_field(detail::next_word(line));
    entry.options = decode_mount_field(detail::next_word(line));
    if (entry.device.empty() || entry.mountpoint.empty()) continue;
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

std::set<std::string> read_block_device_names(const HostRoots& roots) {
  std::set<std::string> names;
  // partitions: "major minor #blocks name" after a header; diskstats: "major minor name ...".
  if (auto text = detail::read_optional(roots.proc / "partitions")) {
    std::string_view v = *text;
    while (!v.empty()) {
      std::string_view line = detail::next_line(v);
      std::uint64_t major = 0;
      // The header line and blank lines fail this number check and are skipped. The two words
      // skipped next are the minor number and the block count.
      if (!detail::parse_number(detail::next_word(line), major)) continue;
      detail::next_word(line);
      detail::next_word(line);
      std::string_view name = detail::next_word(line);
      if (!name.empty()) names.emplace(name);
    }
  }
  if (auto text = detail::read_optional(roots.proc / "diskstats")) {
    std::string_view v = *text;
    while (!v.empty()) {
      std::string_view line = detail::next_line(v);
      // These skip the major and minor numbers, so the third word is the name.
      detail::next_word(line);
      detail::next_word(line);
      std::string_view name = detail::next_word(line);
      if (!name.empty()) names.emplace(name);
    }
  }
  return names;
}

std::vector<MountEntry> select_physical_mounts(const std::vector<MountEntry>& mounts,
                                               const std::set<std::string>& block_devices) {
  std::vector<MountEntry> selected;
  std::set<std::string> seen;
  for (const MountEntry& mount : mounts) {
    std::string device = block_device_of(mount.device, block_devices);
    // seen is keyed by the resolved kernel name, so /dev/mapper/x and the node it links to count
    // as one device, kept at the first mount.
    if (device.empty() || !seen.insert(device).second) continue;
    selected.push_back(mount);
  }
  return selected;
}

std::optional<DiskUsage> read_disk_usage(const std::filesystem::path& mountpoint) {
  struct statvfs st {};
  if (::statvfs(mountpoint.c_str(), &st) != 0) return std::nullopt;
  // f_frsize is the unit of the block counts; f_bsize is used only when f_frsize is 0.
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  DiskUsage usage;
  usage.total = st.f_blocks * unit;
  usage.free = st.f_bavail * unit;
  // used comes from f_bfree and free from f_bavail, so blocks reserved for root appear in neither,
  // and used + free can be below total.
  usage.used = (st.f_blocks >= st.f_bfree ? st.f_blocks - st.f_bfree : 0) * unit;
  const std::uint64_t visible = usage.used + usage.free;
  // The percentage is taken over used + free. With 1000 blocks, 200 free and 150 available, used
  // is 800 and visible is 950, so the result is round(842.1) / 10 = 84.2.
  if (visible > 0)
    usage.percent = std::round(static_cast<double>(usage.used) * 1000.0 / static_cast<double>(visible)) / 10.0;
  return usage;
}

std::vector<DiskPartition> read_disk_partitions(const HostRoots& roots) {
  std::vector<DiskPartition> partitions;
  for (MountEntry& mount :
       select_physical_mounts(read_mount_table(roots.mounts_file()), read_block_device_names(roots))) {
    DiskPartition partition;
    partition.usage = read_disk_usage(mount.mountpoint);
    errno = 0;
    // pathconf returns -1 for no limit or for failure; either case leaves the field empty.
    if (long v = ::pathconf(mount.mountpoint.c_str(), _PC_NAME_MAX); v >= 0) partition.maxfile = v;
    if (long v = ::pathconf(mount.mountpoint.c_str(), _PC_PATH_MAX); v >= 0) partition.maxpath = v;
    // The entry is moved only after its mount point has served every query above.
    partition.mount = std::move(mount);
    partitions.push_back(std::move(partition));
  }
  return partitions;
}

DiskIo read_disk_io(const HostRoots& roots) {
  std::string text = detail::read_required(roots.proc / "diskstats");
  constexpr std::uint64_t SECTOR = 512;  // diskstats counts 512-byte units whatever the device
  DiskIo io;
  std::string_view v = text;
  while (!v.empty()) {
    std::string_view line = detail::next_line(v);
    detail::next_word(line);
    detail::next_word(line);
    std::string_view name = detail::next_word(line);
    if (name.empty() || !counted_as_disk(roots, name)) continue;
    // The fields after the name are reads completed, reads merged, sectors read, ms reading,
    // writes completed, writes merged, sectors written and ms writing. Later fields are ignored,
    // and a missing field adds 0.
    io.read_count += detail::next_u64(line);
    detail::next_word(line);  // reads merged
    // 2048 sectors read add 2048 * 512 = 1048576 bytes.
    io.read_bytes += detail::next_u64(line) * SECTOR;
    io.read_time += detail::next_u64(line);
    io.write_count += detail::next_u64(line);
    detail::next_word(line);  // writes merged
    io.write_bytes += detail::next_u64(line) * SECTOR;
    io.write_time += detail::next_u64(line);
  }
  return io;
}

}  // namespace vela::procfs
