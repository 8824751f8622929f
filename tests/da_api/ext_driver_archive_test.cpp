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
#include "testing/data_dir.h"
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
  ASSERT_EQ(Testing::RunShell(Quote(Testing::SourcePath("examples/make-vm-disk")) + " " + Quote(work) +
                              " >/dev/null 2>&1"),
            0);
  const std::string archivePath = work + "/vm.kst";
  std::string out;
  ASSERT_EQ(Testing::RunHostTool("backup", archivePath, work + "/vm-disk.img", &out), 0) << out;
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
  ASSERT_EQ(Testing::RunShell(Quote(Testing::SourcePath("examples/make-vm-disk")) + " " + Quote(work) + " >/dev/null 2>&1"),
            0);
  const std::string archivePath = work + "/vm.kst";
  const std::string restored = dir.Join("restored.img");
  std::string out;
  ASSERT_EQ(Testing::RunHostTool("backup", archivePath, work + "/vm-disk.img", &out), 0) << out;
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
