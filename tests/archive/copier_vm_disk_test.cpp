// The copiers' road below the restore operation: examples/make-vm-disk
// makes a VM disk (FAT32, ext4, NTFS), kestrom-host backup stores it, its
// partitions are mounted from the archive by the engine's drivers, shown
// as the drives of one source directory and restored by CopyDirs, in
// tree order and in the order of their data in the archive, into an empty
// confined folder: each drive lands in its own normalised folder, which
// diff -r finds equal to what make-vm-disk put on that partition.

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/copier.h"
#include "archive/selection_dir.h"
#include "archive_test_util.h"
#include "common/text.h"
#include "drive_source.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/unix/confined_dir.h"
#include "testing/driver_archive.h"
#include "testing/linked_driver.h"

namespace copier_vm_disk_test {

using Testing::Quote;

Common::WString W(const std::string& text) { return Common::Utf8ToWString(text); }

std::string Describe(const Common::Error& error) {
  std::string out;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    char code[16];
    std::snprintf(code, sizeof code, "%#x", e.GetCode());
    out += std::string(code) + " " + Common::WStringToUtf8(e.GetText()) + "; ";
  }
  return out;
}

using Testing::NtfsProbe;

// The drives of a disk image: each entry a local drive, the root of one
// mounted partition (not owned), as the namespace root lists drives.
using ArchiveTest::Drive;
using ArchiveTest::DriveId;
using ArchiveTest::Drives;

using ArchiveTest::KeepAll;

TEST(CopierVmDisk, TheArchivedPartitionsRestoreIntoTheirDriveFoldersInEitherOrder) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.fat", "mmd", "mcopy", "mkfs.ext4", "debugfs", "mkntfs", "ntfscp",
                                      "diff"}),
            "");
  Testing::TempDir temp;
  const std::string work = temp.Join("vm");
  ASSERT_EQ(Testing::MakeVmDiskArchive(work), "");
  const std::string archivePath = work + "/vm.kst";
  NtfsProbe probe;
  ASSERT_TRUE(Testing::ProbeInstalled(FileSystemProbes::kFat, &MountFATFileSystemImplementation));
  ASSERT_TRUE(Testing::ProbeInstalled(FileSystemProbes::kExt, &MountExt2FileSystemImplementation));
  Testing::OpenedArchive archive(archivePath);
  ASSERT_NE(archive.Computer(), nullptr);

  // Where make-vm-disk put each of its files, and the drive each
  // partition is shown as.
  const std::string files = work + "/files";
  const struct {
    const char* fs;
    unsigned long long first;
    const char* drive;
    const char* folder;
    const char* layout;
  } partitions[] = {
      {"fat", 2048, "C:", "Drive(C)", "mkdir docs && cp $F/fat/readme.txt docs/ && cp $F/fat/data.bin ."},
      {"ext4", 83968, "D:", "Drive(D)", "mkdir etc && cp $F/ext4/motd etc/ && cp $F/ext4/data.bin ."},
      {"ntfs", 149504, "E:", "Drive(E)", "cp $F/ntfs/hello.txt $F/ntfs/data.bin ."},
  };
  std::vector<std::unique_ptr<rio_dir>> roots;
  std::vector<Drive> drives;
  for (const auto& p : partitions) {
    SCOPED_TRACE(p.fs);
    const std::string expected = temp.Join(std::string("expected-") + p.fs);
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(expected) + " && cd " + Quote(expected) + " && F=" + Quote(files) +
                                " && " + p.layout),
              0);
    const holder* partition = archive.PartitionAt(p.first);
    ASSERT_NE(partition, nullptr);
    roots.emplace_back(MountAnyFileSystem.Mount(partition->GetId(), MountFileSystemFunction::MountMode::DriverOnly));
    ASSERT_TRUE(roots.back());
    drives.push_back({W(p.drive), roots.back().get()});
  }
  Drives source(drives, FILE_TYPE_LOCAL_DRIVE);

  // The same drives chosen into a selection directory, as a backup of
  // chosen entries sees them: every drive keeps the name the drives root
  // lists it by, though each partition's root calls itself alike.
  std::vector<std::unique_ptr<DriveId>> ids;
  std::list<i_dir::dir_and_ident> chosen;
  for (std::size_t i = 0; i < drives.size(); ++i) {
    ids.push_back(std::make_unique<DriveId>(i));
    chosen.push_back({&source, ids.back().get()});
  }
  KeepAll keepAll;
  Common::Error selected;
  std::unique_ptr<ri_dir> selection(Archive::CreateSelectedDir(chosen, keepAll, nullptr, &selected, false, false,
                                                               false, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(selection) << Describe(selected);

  for (const auto& [from, options] : {std::pair<ri_dir*, unsigned int>{&source, 0u}, {&source, 0x800u},
                                      {selection.get(), 0u}, {selection.get(), 0x800u}}) {
    SCOPED_TRACE(options);
    SCOPED_TRACE(from == &source ? "drives root" : "selection directory");
    const std::string restored =
        temp.Join(std::string(from == &source ? "restored-" : "selected-") + std::to_string(options));
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(restored)), 0);
    Common::Error opened;
    std::unique_ptr<confined_dir> target(confined_dir::Open(restored, opened));
    ASSERT_TRUE(target) << Describe(opened);
    Common::Error made;
    std::unique_ptr<Archive::CopierBase> copier =
        Archive::CopyDirs(from, target.get(), options, made, nullptr, nullptr, 0);
    const Common::Error result = copier->Execute();
    ASSERT_TRUE(result.IsSuccess()) << Describe(result);
    EXPECT_EQ(Testing::Capture("ls " + Quote(restored)), "Drive(C)\nDrive(D)\nDrive(E)\n");
    for (const auto& p : partitions) {
      SCOPED_TRACE(p.fs);
      // The file systems' own folders and metadata files aside.
      EXPECT_EQ(Testing::Capture("diff -r -x lost+found -x '$*' -x 'System Volume Information' " +
                                 Quote(temp.Join(std::string("expected-") + p.fs)) + " " +
                                 Quote(restored + "/" + p.folder) + " 2>&1"),
                "");
    }
  }
}

}  // namespace copier_vm_disk_test
