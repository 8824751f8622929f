// End to end for the NTFS driver: examples/make-vm-disk makes the disk
// (its NTFS partition filled by ntfscp), kestrom-host backup stores it, the
// archive opens as an archive computer, and the NTFS partition mounted by
// id through MountAnyFileSystem (driver only) lists files/ntfs/ with every
// file equal (cmp). A disk restored by kestrom-host then takes a file
// rewritten the way the boot fix-ups do it, through the Windows tree of
// the same mount function by sector range, checked with ntfsfix and
// ntfscat.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "common/text.h"
#include "fdisk/holder.h"
#include "file/filesys/driver_windows.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "testing/driver_archive.h"
#include "testing/fdisk_disks.h"
#include "testing/linked_driver.h"
#include "testing/temp_dir.h"

namespace ntfs_driver_archive_test {

using ustring = FileSystemDriver::ustring;

using Testing::Quote;

// make-vm-disk puts its NTFS partition here.
constexpr unsigned long long kNtfsFirst = 149504;
constexpr unsigned long long kNtfsSectors = 98304;

using Testing::NtfsProbe;

std::string MadeDisk(const Testing::TempDir& dir) {
  if (Testing::RunShell("command -v sfdisk mkfs.fat mmd mcopy mkfs.ext4 debugfs mkntfs ntfscp cmp >/dev/null") != 0)
    return "";
  const std::string work = dir.Join("vm");
  return Testing::MakeVmDiskArchive(work).empty() ? work : "";
}

TEST(NtfsDriverArchive, TheArchivedNtfsPartitionMountedByIdListsItsFilesEqualToWhatWasCopiedIn) {
  Testing::TempDir dir;
  const std::string work = MadeDisk(dir);
  ASSERT_NE(work, "") << "make-vm-disk and kestrom-host backup need fdisk (sfdisk), dosfstools, mtools, "
                         "e2fsprogs, ntfs-3g and diffutils (cmp)";
  NtfsProbe probe;
  Testing::OpenedArchive archive(work + "/vm.kst");
  ASSERT_NE(archive.Computer(), nullptr);
  const holder* ntfs = archive.PartitionAt(kNtfsFirst);
  ASSERT_NE(ntfs, nullptr);

  std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(ntfs->GetId(), MountFileSystemFunction::MountMode::DriverOnly));
  ASSERT_TRUE(root);
  EXPECT_NE(dynamic_cast<FileSystemDriverWindows::DirReference*>(root.get()), nullptr);
  std::map<std::string, std::string> listed;
  std::unique_ptr<i_dir::iterator> entry(root->GetIterator());
  ASSERT_TRUE(entry);
  for (; !entry->IsErrorPending(); entry->Next()) {
    const std::string leaf = Common::WStringToUtf8(ustring(entry->FileName()));
    std::unique_ptr<ri_file> file(root->OpenI(entry.get(), false));
    ASSERT_TRUE(file) << leaf;
    listed[leaf] = Testing::ReadToEnd(*file);
  }
  EXPECT_EQ(entry->GetError().GetCode(), 0x40002u);
  std::map<std::string, std::string> copied;
  for (const char* leaf : {"hello.txt", "data.bin"}) copied[leaf] = "";
  ASSERT_EQ(listed.size(), copied.size());
  for (const auto& [leaf, bytes] : listed) {
    SCOPED_TRACE(leaf);
    ASSERT_EQ(copied.count(leaf), 1u);
    const std::string copy = dir.Join("read-" + leaf);
    std::ofstream(copy, std::ios::binary) << bytes;
    EXPECT_EQ(Testing::RunShell("cmp -s " + Quote(copy) + " " + Quote(work + "/files/ntfs/" + leaf)), 0);
  }
}

// The rewrite that boot fix-ups do, on the restored disk's NTFS partition
// mounted by its sector range: a new file under a temporary name, written
// and flushed, the old one removed (a rename never replaces), the new one
// renamed into its place.
TEST(NtfsDriverArchive, ARestoredNtfsPartitionTakesAFileReplacedByRename) {
  Testing::TempDir dir;
  const std::string work = MadeDisk(dir);
  ASSERT_NE(work, "") << "make-vm-disk and kestrom-host backup need fdisk (sfdisk), dosfstools, mtools, "
                         "e2fsprogs, ntfs-3g and diffutils (cmp)";
  ASSERT_EQ(Testing::MissingPrograms({"ntfsfix", "ntfscat"}), "") << "these come with the ntfs-3g package";
  const std::string restored = dir.Join("new.img");
  std::string out;
  ASSERT_EQ(Testing::RunHostTool("restore", work + "/vm.kst", restored, &out), 0) << out;
  NtfsProbe probe;
  const std::string text = "Rewritten through the NTFS driver's Windows tree.\n";
  {
    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(restored, 512);
    ASSERT_TRUE(disk);
    std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(disk.get(), kNtfsFirst, kNtfsSectors));
    ASSERT_TRUE(root);
    EXPECT_NE(dynamic_cast<FileSystemDriverWindows::DirReference*>(root.get()), nullptr);
    ASSERT_NO_FATAL_FAILURE(Testing::ReplaceByRename(*root, "hello.new", "hello.txt", text));
  }
  const std::string cut = dir.Join("ntfs.img");
  ASSERT_EQ(Testing::RunShell("dd if=" + Quote(restored) + " of=" + Quote(cut) + " bs=512 skip=" +
                              std::to_string(kNtfsFirst) + " count=" + std::to_string(kNtfsSectors) + " status=none"),
            0);
  int status = -1;
  const std::string report = Testing::Capture("ntfsfix -n " + Quote(cut) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << report;
  EXPECT_NE(report.find("processed successfully"), std::string::npos) << report;
  EXPECT_EQ(Testing::Capture("ntfscat " + Quote(cut) + " /hello.txt"), text);
  EXPECT_EQ(Testing::Capture("ntfsls " + Quote(cut)), "data.bin\nhello.txt\n");
}

}  // namespace
