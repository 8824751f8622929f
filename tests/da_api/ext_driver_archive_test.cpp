// End to end for the ext driver: examples/make-vm-disk makes the disk,
// kestrom-host backup stores it, the archive opens as an archive computer,
// and the ext4 partition mounted by id through the mount function (driver
// only) reads etc/motd and data.bin as make-vm-disk copied them in
// (files/ext4/), compared with cmp.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <memory>
#include <string>

#include "common/text.h"
#include "fdisk/holder.h"
#include "file/filesys/driver_posix.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/mount_function.h"
#include "testing/driver_archive.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"

namespace ext_driver_archive_test {

using Testing::Quote;

TEST(ExtDriverArchive, TheArchivedExt4PartitionMountedByIdReadsAsItsFiles) {
  ASSERT_EQ(Testing::RunShell("command -v sfdisk mkfs.fat mmd mcopy mkfs.ext4 debugfs cmp >/dev/null"), 0)
      << "make-vm-disk needs fdisk (sfdisk), dosfstools, mtools, e2fsprogs; the check diffutils (cmp)";
  Testing::TempDir dir;
  const std::string work = dir.Join("vm");
  ASSERT_EQ(Testing::MakeVmDiskArchive(work), "");
  const std::string archivePath = work + "/vm.kst";
  Testing::OpenedArchive archive(archivePath);
  ASSERT_NE(archive.Computer(), nullptr);
  const holder* ext4 = archive.PartitionAt(83968);
  ASSERT_NE(ext4, nullptr);
  ASSERT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kExt), &MountExt2FileSystemImplementation);

  std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(ext4->GetId(), MountFileSystemFunction::MountMode::DriverOnly));
  ASSERT_TRUE(root);
  EXPECT_NE(dynamic_cast<FileSystemDriverPosix::DirReference*>(root.get()), nullptr);
  std::unique_ptr<rio_dir> etc(root->OpenDir(Common::Utf8ToWString("etc").c_str()));
  ASSERT_TRUE(etc);
  for (const auto& [parent, leaf] : {std::pair<rio_dir*, std::string>{etc.get(), "motd"},
                                     std::pair<rio_dir*, std::string>{root.get(), "data.bin"}}) {
    SCOPED_TRACE(leaf);
    std::unique_ptr<ri_file> file(parent->OpenI(Common::Utf8ToWString(leaf).c_str(), false));
    ASSERT_TRUE(file);
    const std::string copy = dir.Join("read-" + leaf);
    std::ofstream(copy, std::ios::binary) << Testing::ReadToEnd(*file);
    EXPECT_EQ(Testing::RunShell("cmp -s " + Quote(copy) + " " + Quote(work + "/files/ext4/" + leaf)), 0);
  }
}

// An ext4 partition whose descriptor of group 1 fails its checksum (as
// e2fsprogs' f_bad_gdt_csum): the disk backup keeps it whole, and the
// partition of the archive, mounted by id, lists and reads its files (the
// driver mounts it read-only, as the kernel does).
TEST(ExtDriverArchive, AnExt4PartitionWithABadDescriptorChecksumStillReadsFromTheArchive) {
  ASSERT_EQ(Testing::RunShell("command -v sfdisk mke2fs debugfs >/dev/null"), 0) << "needs fdisk (sfdisk), e2fsprogs";
  Testing::TempDir dir;
  const std::string disk = dir.Join("disk.img"), part = dir.Join("part.img"), src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("set -e; mkdir -p " + Quote(src + "/sub") + "; seq 1 30000 > " + Quote(src + "/sub/numbers") +
                              "; truncate -s 40M " + Quote(disk) + "; printf 'label: dos\\n2048,65536,83\\n' | sfdisk -q " +
                              Quote(disk) + "; truncate -s 32M " + Quote(part) + "; mke2fs -q -F -t ext4 -b 1024 -d " +
                              Quote(src) + " " + Quote(part) + "; debugfs -w -R 'set_bg 1 checksum 0x1234' " + Quote(part) +
                              " >/dev/null 2>&1; dd if=" + Quote(part) + " of=" + Quote(disk) +
                              " bs=1M seek=1 conv=notrunc status=none"),
            0);
  const std::string archivePath = dir.Join("disk.kst");
  std::string out;
  ASSERT_EQ(Testing::RunHostTool("backup", archivePath, disk, &out), 0) << out;
  Testing::OpenedArchive archive(archivePath);
  ASSERT_NE(archive.Computer(), nullptr);
  const holder* ext4 = archive.PartitionAt(2048);
  ASSERT_NE(ext4, nullptr);
  std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(ext4->GetId(), MountFileSystemFunction::MountMode::DriverOnly));
  ASSERT_TRUE(root);
  std::unique_ptr<rio_dir> sub(root->OpenDir(Common::Utf8ToWString("sub").c_str()));
  ASSERT_TRUE(sub);
  std::unique_ptr<ri_file> file(sub->OpenI(Common::Utf8ToWString("numbers").c_str(), false));
  ASSERT_TRUE(file);
  EXPECT_EQ(Testing::ReadToEnd(*file), Testing::Capture("seq 1 30000"));
}

// The rewrite that boot fix-ups do: the restored disk's ext4 partition,
// mounted by its sector range, gets a new etc/motd written under a
// temporary name, the old file removed and the new one renamed into place.
// The volume is the default ext4 (metadata_csum), whose checksums the
// driver writes anew.
TEST(ExtDriverArchive, ARestoredExt4PartitionTakesAFileReplacedByRename) {
  ASSERT_EQ(Testing::RunShell("command -v sfdisk mkfs.fat mmd mcopy mkfs.ext4 debugfs e2fsck >/dev/null"), 0)
      << "make-vm-disk needs fdisk (sfdisk), dosfstools, mtools, e2fsprogs";
  Testing::TempDir dir;
  const std::string work = dir.Join("vm");
  ASSERT_EQ(Testing::MakeVmDiskArchive(work), "");
  const std::string archivePath = work + "/vm.kst";
  const std::string restored = dir.Join("restored.img");
  std::string out;
  ASSERT_EQ(Testing::RunHostTool("restore", archivePath, restored, &out), 0) << out;
  unsigned long long sectors = 0;
  {
    std::istringstream table(Testing::Capture("sfdisk -d " + Quote(restored)));
    for (std::string line; std::getline(table, line);)
      if (line.find("start=       83968") != std::string::npos || line.find("start=83968") != std::string::npos ||
          line.find("start= 83968") != std::string::npos) {
        const std::size_t at = line.find("size=");
        if (at != std::string::npos) sectors = std::stoull(line.substr(line.find_first_of("0123456789", at)));
      }
  }
  ASSERT_NE(sectors, 0u) << Testing::Capture("sfdisk -d " + Quote(restored));
  const std::string text = "rewritten through the ext driver\n";
  {
    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(restored);
    ASSERT_TRUE(disk);
    std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(disk.get(), 83968, sectors));
    ASSERT_TRUE(root);
    ASSERT_NE(dynamic_cast<FileSystemDriverPosix::DirReference*>(root.get()), nullptr);
    std::unique_ptr<rio_dir> etc(root->OpenDir(Common::Utf8ToWString("etc").c_str()));
    ASSERT_TRUE(etc);
    ASSERT_NO_FATAL_FAILURE(Testing::ReplaceByRename(*etc, "motd.kestrom-new", "motd", text));
  }
  const std::string part = dir.Join("part.img");
  ASSERT_EQ(Testing::RunShell("dd if=" + Quote(restored) + " of=" + Quote(part) + " bs=512 skip=83968 count=" +
                              std::to_string(sectors) + " status=none"),
            0);
  int status = 0;
  const std::string fsck = Testing::Capture("e2fsck -fn " + Quote(part) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fsck;
  EXPECT_EQ(Testing::Capture("debugfs -R 'cat etc/motd' " + Quote(part) + " 2>/dev/null"), text);
  EXPECT_EQ(Testing::Capture("debugfs -R 'ls etc' " + Quote(part) + " 2>/dev/null").find("kestrom-new"),
            std::string::npos);
}

}  // namespace
