/*
 * Checks the disk readers against a temporary proc and sys tree: the set of block device names,
 * the parsed mount table, the choice of mounts backed by those devices, the error for an
 * unreadable mount table, and I/O counters summed over whole disks. The mount table comes from
 * HostRoots, which falls back to proc/self/mounts when its fourth root is empty.
 */
#include <gtest/gtest.h>

#include "procfs/disks.hpp"
#include "testkit/temp_dir.hpp"

namespace vela::procfs {
namespace {

// Keeps the table order, so the expected lists check order as well as content.
std::vector<std::string> mountpoints(const std::vector<MountEntry>& mounts) {
  std::vector<std::string> out;
  for (const auto& m : mounts) out.push_back(m.mountpoint);
  return out;
}

TEST(DiskPartitions, OnlyMountsOfKnownBlockDevicesOnceEach) {
  testkit::TempDir dir("procfs-disk");
  HostRoots roots{dir / "proc", dir / "sys", dir / "log", {}};
  dir.write("proc/self/mounts",
            "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
            "/dev/sda2 / ext4 rw,relatime,errors=remount-ro 0 0\n"
            "tmpfs /run tmpfs rw,nosuid,nodev,size=812k,mode=755 0 0\n"
            "overlay /var/lib/docker/overlay2/x/merged overlay rw,lowerdir=/a,upperdir=/b 0 0\n"
            "/dev/sda1 /boot/efi vfat rw,relatime,fmask=0077 0 0\n"
            "/dev/nvme0n1p1 /mnt/data\\040disk xfs rw,noatime 0 0\n"
            "/dev/sda2 /srv/bound ext4 rw,relatime,errors=remount-ro 0 0\n"  // bind mount of /
            "/dev/sdz1 /mnt/gone ext4 rw 0 0\n"                               // not a known device
            "server:/export /mnt/nfs nfs4 rw,vers=4.2 0 0\n"
            "/dev/loop3 /snap/core/1 squashfs ro,nodev,relatime 0 0\n"
            "\n");
  // Some kernels list a device in diskstats only (partitions hides hidden devices).
  dir.write("proc/partitions",
            "major minor  #blocks  name\n\n"
            "   8        0  488386584 sda\n   8        1     524288 sda1\n   8        2  487860224 sda2\n"
            " 259        0  976762584 nvme0n1\n");
  dir.write("proc/diskstats",
            " 259       1 nvme0n1p1 1 0 8 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
            "   7       3 loop3 1 0 8 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  // The name set is the union of both files: nvme0n1p1 and loop3 appear only in diskstats.
  const auto devices = read_block_device_names(roots);
  EXPECT_EQ(devices, (std::set<std::string>{"sda", "sda1", "sda2", "nvme0n1", "nvme0n1p1", "loop3"}));

  const auto table = read_mount_table(roots.mounts_file());
  // Ten entries, because the trailing empty line is not counted.
  ASSERT_EQ(table.size(), 10u);
  EXPECT_EQ(table[5].mountpoint, "/mnt/data disk");  // "\040" decoded
  EXPECT_EQ(table[5].options, "rw,noatime");

  // Only the first mount of each known device is kept, in table order. /srv/bound repeats sda2,
  // sdz1 is unknown, and proc, tmpfs, overlay and the NFS share name no known device; loop3 counts
  // because it is in diskstats.
  const auto physical = select_physical_mounts(table, devices);
  EXPECT_EQ(mountpoints(physical),
            (std::vector<std::string>{"/", "/boot/efi", "/mnt/data disk", "/snap/core/1"}));
  EXPECT_EQ(physical[0].device, "/dev/sda2");
  EXPECT_EQ(physical[0].fstype, "ext4");
  EXPECT_EQ(physical[0].options, "rw,relatime,errors=remount-ro");
}

TEST(DiskPartitions, UnreadableMountTableIsAnError) {
  testkit::TempDir dir("procfs-disk");
  // The fourth root names a mount table that does not exist.
  HostRoots roots{dir / "proc", dir / "sys", dir / "log", dir / "no-such-mounts"};
  EXPECT_THROW(read_disk_partitions(roots), ProcfsError);
}

TEST(DiskIo, WholeDisksCountedOnce) {
  testkit::TempDir dir("procfs-disk");
  HostRoots roots{dir / "proc", dir / "sys", dir / "log", {}};
  // name reads merged sectors ms writes merged sectors ms ...
  dir.write("proc/diskstats",
            "   8       0 sda 100 5 2000 30 200 7 4000 60 0 0 0 0 0 0 0 0 0\n"
            "   8       1 sda1 40 0 800 10 80 0 1600 20 0 0 0 0 0 0 0 0 0\n"
            "   8       2 sda2 60 5 1200 20 120 7 2400 40 0 0 0 0 0 0 0 0 0\n"
            " 259       0 nvme0n1 10 0 100 1 20 0 200 2 0 0 0 0 0 0 0 0 0\n"
            " 259       1 nvme0n1p1 10 0 100 1 20 0 200 2 0 0 0 0 0 0 0 0 0\n"
            " 253       0 dm-0 60 0 1200 25 120 0 2400 45 0 0 0 0 0 0 0 0 0\n"
            "   7       0 loop0 999 0 999 999 999 0 999 999 0 0 0 0 0 0 0 0 0\n"
            "   1       0 ram0 999 0 999 999 999 0 999 999 0 0 0 0 0 0 0 0 0\n");
  for (const char* disk : {"sda", "nvme0n1", "dm-0", "loop0", "ram0"})
    dir.write(std::string("sys/block/") + disk + "/stat", "");
  // sda's slaves folder is empty and does not exclude it; dm-0's slaves folder names sda2.
  std::filesystem::create_directories(dir / "sys/block/sda/slaves");
  std::filesystem::create_directories(dir / "sys/block/dm-0/slaves");
  dir.write("sys/block/dm-0/slaves/sda2", "");  // device mapper over sda2
  // Only sda and nvme0n1 are counted: reads 100+10=110, writes 200+20=220, sectors 2000+100 and
  // 4000+200 at 512 bytes each, times 30+1 and 60+2. The partitions, dm-0, loop0 and ram0 are all
  // left out.
  DiskIo io = read_disk_io(roots);
  EXPECT_EQ(io.read_count, 110u);
  EXPECT_EQ(io.write_count, 220u);
  EXPECT_EQ(io.read_bytes, 2100u * 512);
  EXPECT_EQ(io.write_bytes, 4200u * 512);
  EXPECT_EQ(io.read_time, 31u);
  EXPECT_EQ(io.write_time, 62u);
}

}  // namespace
}  // namespace vela::procfs
