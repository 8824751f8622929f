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
#include "da_api/archive_computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder.h"
#include "fdisk/stddisk.h"
#include "file/filesys/driver_posix.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/mount_function.h"
#include "host/backup_common.h"
#include "host/backup_info.h"
#include "host/backup_reader.h"
#include "host/proxy_local.h"
#include "resizer/backup/image_reader.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"

namespace {

std::string Quote(const std::string& text) { return "'" + text + "'"; }

std::string ReadAll(ri_file* file) {
  std::string text;
  std::string block(65536, '\0');
  for (;;) {
    unsigned long done = 0;
    file->Read(&block[0], static_cast<unsigned long>(block.size()), done);
    text.append(block.data(), done);
    if (done < block.size()) break;
  }
  return text;
}

TEST(ExtDriverArchive, TheArchivedExt4PartitionMountedByIdReadsAsItsFiles) {
  ASSERT_EQ(Testing::RunShell("command -v sfdisk mkfs.fat mmd mcopy mkfs.ext4 debugfs cmp >/dev/null"), 0)
      << "make-vm-disk needs fdisk (sfdisk), dosfstools, mtools, e2fsprogs; the check diffutils (cmp)";
  Testing::TempDir dir;
  const std::string work = dir.Join("vm");
  ASSERT_EQ(Testing::RunShell(Quote(Testing::SourcePath("examples/make-vm-disk")) + " " + Quote(work) +
                              " >/dev/null 2>&1"),
            0);
  const std::string archivePath = work + "/vm.kst";
  ASSERT_EQ(Testing::RunShell(Quote(KESTROM_HOST_TOOL) + " backup " + Quote(archivePath) + " " +
                              Quote(work + "/vm-disk.img") + " >/dev/null 2>&1"),
            0);
  Vantorell::Backup::Initer library;
  std::unique_ptr<KBackupProxyLocal> proxy(CreateLocalProxyDir(""));
  const Common::WString name = Common::Utf8ToWString(archivePath);
  CBackupInfo info{};
  info.archiveDir = proxy.get();
  info.archiveName = name.c_str();
  std::unique_ptr<resizer::BackupImageReader> reader;
  try {
    reader = CreateBackupImageReader(&info);
  } catch (const Common::Error& e) {
    FAIL() << "the archive does not open: " << std::hex << e.GetCode();
  }
  archive_computer* archive = LoadArchiveComputer(reader.release(), nullptr);
  ASSERT_NE(archive, nullptr);
  struct Unload {
    archive_computer* computer;
    ~Unload() {
      if (GetLoadedComputers().Contains(computer)) computer->Destroy();
    }
  } unload{archive};
  const holder* ext4 = nullptr;
  for (stddisk* d = archive->GetDisks().GetFirst(); d; d = d->GetNext())
    for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext())
      if (h->IsPartition() && h->GetStart() == 83968) ext4 = h;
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
    std::ofstream(copy, std::ios::binary) << ReadAll(file.get());
    EXPECT_EQ(Testing::RunShell("cmp -s " + Quote(copy) + " " + Quote(work + "/files/ext4/" + leaf)), 0);
  }
}

// The rewrite that boot fix-ups do: the restored disk's ext4 partition,
// mounted by its sector range, gets a new etc/motd written under a
// temporary name, the old file removed and the new one renamed into place.
TEST(ExtDriverArchive, ARestoredExt4PartitionTakesAFileReplacedByRename) {
  ASSERT_EQ(Testing::RunShell("command -v sfdisk mkfs.fat mmd mcopy mkfs.ext4 debugfs e2fsck >/dev/null"), 0)
      << "make-vm-disk needs fdisk (sfdisk), dosfstools, mtools, e2fsprogs";
  Testing::TempDir dir;
  const std::string work = dir.Join("vm");
  ASSERT_EQ(Testing::RunShell(Quote(Testing::SourcePath("examples/make-vm-disk")) + " " + Quote(work) +
                              " >/dev/null 2>&1"),
            0);
  const std::string archivePath = work + "/vm.kst";
  const std::string restored = dir.Join("restored.img");
  ASSERT_EQ(Testing::RunShell(Quote(KESTROM_HOST_TOOL) + " backup " + Quote(archivePath) + " " +
                              Quote(work + "/vm-disk.img") + " >/dev/null 2>&1"),
            0);
  ASSERT_EQ(Testing::RunShell(Quote(KESTROM_HOST_TOOL) + " restore " + Quote(archivePath) + " " + Quote(restored) +
                              " >/dev/null 2>&1"),
            0);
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
    const Common::WString temp = Common::Utf8ToWString("motd.kestrom-new");
    const Common::WString motd = Common::Utf8ToWString("motd");
    {
      std::unique_ptr<rio_file> file(etc->Create(temp.c_str(), false, nullptr));
      ASSERT_TRUE(file);
      unsigned long done = 0;
      file->Write(text.data(), static_cast<unsigned long>(text.size()), done);
      ASSERT_EQ(done, text.size());
    }
    etc->Rename(temp.c_str(), motd.c_str());
    EXPECT_EQ(etc->GetError().GetCode(), 0x40013u);
    etc->Remove(motd.c_str());
    ASSERT_EQ(etc->GetError().GetCode(), 0u);
    etc->Rename(temp.c_str(), motd.c_str());
    ASSERT_EQ(etc->GetError().GetCode(), 0u);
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
