// End to end for the HFS+ driver: the guest kernel's volume on a GPT disk
// made with sgdisk (type AF00) goes through kestrom-host backup, the
// archive opens as an archive computer, and the HFS+ partition mounted by
// id through MountAnyFileSystem (driver only) lists the kernel's tree with
// every file equal (cmp) and each file's "BKUP" stream holding its bytes. A
// disk restored by kestrom-host then takes a file rewritten the way the
// boot fix-ups do it, through the same mount function by sector range,
// checked by the guest's listing, grub-fstest and the strict full read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "fdisk/holder.h"
#include "file/dir_ioctl.h"
#include "file/filesys/driver_posix.h"
#include "file/filesys/hfsplus/hfsplus_driver.h"
#include "file/filesys/mount_function.h"
#include "testing/driver_archive.h"
#include "testing/fdisk_disks.h"
#include "testing/gpt_volume_disk.h"
#include "testing/guest_vm.h"
#include "testing/per_file_stream_standins.h"
#include "testing/temp_dir.h"
#include "tests/file/filesys/hfsplus/hfsplus_kernel_volume.h"

namespace hfsplus_driver_archive_guest_test {

using HfsEngineTest::KernelVolume;
using Testing::Quote;
using ustring = FileSystemDriver::ustring;

constexpr unsigned long long kFirst = 2048;

std::string Kind(file_type type) {
  switch (type) {
    case FILE_TYPE_DIRECTORY:
      return "directory";
    case FILE_TYPE_SYMLINK:
      return "symbolic link";
    case FILE_TYPE_REGULAR:
      return "regular file";
    default:
      return "other";
  }
}

// The guest's kind, with the special files folded together as Kind does.
std::string GuestKind(const Testing::GuestFile& f) {
  if (f.kind == "regular empty file") return "regular file";
  if (f.kind == "directory" || f.kind == "symbolic link" || f.kind == "regular file") return f.kind;
  return "other";
}

// The volume on a GPT disk: partition 1 of type AF00 from sector 2048.
std::string MadeDisk(const Testing::TempDir& dir, const KernelVolume& v, unsigned long long& sectors) {
  sectors = std::filesystem::file_size(v.image) / 512;
  const std::string disk = dir.Join("disk.img");
  EXPECT_EQ(Testing::MakeGptVolumeDisk(v.image, disk, kFirst, "AF00"), 0) << "sgdisk (package gdisk)";
  return disk;
}

struct Walked {
  std::string kind;
  unsigned long long size = 0;
  unsigned int links = 0;
  std::string bytes;   // regular files
  std::string backup;  // regular files: the data chunk of their "BKUP" stream
};

void Walk(rio_dir& dir, const std::string& prefix, std::map<std::string, Walked>& out) {
  std::unique_ptr<i_dir::iterator> entry(dir.GetIterator());
  ASSERT_TRUE(entry) << prefix;
  for (; !entry->IsErrorPending(); entry->Next()) {
    const std::string path = prefix + Common::WStringToUtf8(ustring(entry->FileName()));
    SCOPED_TRACE(path);
    Walked& w = out[path];
    w.kind = Kind(entry->FileType());
    w.size = static_cast<unsigned long long>(entry->Size());
    w.links = entry->HardLinkCount();
    if (entry->FileType() == FILE_TYPE_DIRECTORY) {
      std::unique_ptr<rio_dir> sub(dir.OpenDir(entry.get()));
      ASSERT_TRUE(sub);
      Walk(*sub, path + "/", out);
    } else if (entry->FileType() == FILE_TYPE_REGULAR) {
      std::unique_ptr<ri_file> file(dir.OpenI(entry.get(), false));
      ASSERT_TRUE(file);
      w.bytes = Testing::ReadToEnd(*file);
      Testing::RecordingChunkWriter writer;
      std::unique_ptr<file_identifier> id(entry->GetIdentifier());
      ioctl_backup_file backup{};
      backup.code = kIoctlBackupFile;
      backup.params.writer = &writer;
      backup.file = id.get();
      dir.IOCTL(backup);
      EXPECT_TRUE(dir.GetError().IsSuccess()) << std::hex << dir.GetError().GetCode();
      for (const Testing::StreamChunk& chunk : writer.chunks)
        if (chunk.kind == 4) w.backup = chunk.bytes;
    }
  }
  EXPECT_EQ(entry->GetError().GetCode(), 0x40002u) << prefix;
}

TEST(HfsPlusDriverArchiveGuest, TheArchivedPartitionMountedByIdListsTheKernelsTreeWithEveryFileEqual) {
  const KernelVolume v = HfsEngineTest::KernelFilledVolume();
  ASSERT_FALSE(v.listing.empty());
  Testing::TempDir dir;
  unsigned long long sectors = 0;
  const std::string disk = MadeDisk(dir, v, sectors);
  const std::string archivePath = dir.Join("vm.kst");
  std::string out;
  ASSERT_EQ(Testing::RunHostTool("backup", archivePath, disk, &out), 0) << out;
  // Filled at load.
  ASSERT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kHfsPlus), &MountHFSPlusFileSystemImplementation);
  Testing::OpenedArchive archive(archivePath);
  ASSERT_NE(archive.Computer(), nullptr);
  const holder* hfs = archive.PartitionAt(kFirst);
  ASSERT_NE(hfs, nullptr);

  std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(hfs->GetId(), MountFileSystemFunction::MountMode::DriverOnly));
  ASSERT_TRUE(root);
  EXPECT_NE(dynamic_cast<FileSystemDriverPosix::DirReference*>(root.get()), nullptr);
  std::map<std::string, Walked> listed;
  Walk(*root, "", listed);
  // By the names the guest shows (and the tree holds): composed.
  std::vector<std::string> paths;
  for (const auto& [path, w] : listed) paths.push_back(path);
  const std::vector<std::string> composed = HfsEngineTest::ComposedPaths(paths);
  ASSERT_EQ(composed.size(), paths.size());
  std::map<std::string, Walked> walked;
  for (std::size_t i = 0; i < paths.size(); ++i) walked[composed[i]] = listed[paths[i]];

  std::map<std::string, std::string> expected, got;
  for (const Testing::GuestFile& f : v.listing)
    if (f.path != ".") expected[f.path] = GuestKind(f) + " " + std::to_string(f.size) + " " + std::to_string(f.links);
  for (const auto& [path, w] : walked) {
    // A folder's size and link count are the kernel's own counting.
    const Testing::GuestFile* g = nullptr;
    for (const Testing::GuestFile& f : v.listing)
      if (f.path == path) g = &f;
    const bool folder = w.kind == "directory";
    got[path] = w.kind + " " + std::to_string(folder && g ? g->size : w.size) + " " +
                std::to_string(folder && g ? g->links : w.links);
  }
  EXPECT_EQ(got, expected);
  unsigned int compared = 0;
  for (const auto& [path, w] : walked) {
    if (w.kind != "regular file") continue;
    SCOPED_TRACE(path);
    const std::string copy = dir.Join("read.bin");
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << w.bytes;
    EXPECT_EQ(Testing::RunShell("cmp -s " + Quote(copy) + " " + Quote(v.tree + "/" + path)), 0);
    EXPECT_EQ(w.backup, w.bytes) << "the \"BKUP\" stream's data";
    ++compared;
  }
  EXPECT_GE(compared, 10u);
}

// The rewrite that boot fix-ups do, on the restored disk's HFS+ partition
// mounted by its sector range: a new file under a temporary name, written
// and flushed, the old one removed (a rename never replaces), the new one
// renamed into its place.
TEST(HfsPlusDriverArchiveGuest, ARestoredPartitionTakesAFileReplacedByRename) {
  const KernelVolume v = HfsEngineTest::KernelFilledVolume();
  ASSERT_FALSE(v.listing.empty());
  Testing::TempDir dir;
  unsigned long long sectors = 0;
  const std::string disk = MadeDisk(dir, v, sectors);
  const std::string archivePath = dir.Join("vm.kst");
  const std::string restored = dir.Join("new.img");
  std::string out;
  ASSERT_EQ(Testing::RunHostTool("backup", archivePath, disk, &out), 0) << out;
  ASSERT_EQ(Testing::RunHostTool("restore", archivePath, restored, &out), 0) << out;
  // Filled at load.
  ASSERT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kHfsPlus), &MountHFSPlusFileSystemImplementation);
  const std::string text = "Rewritten through the HFS+ driver.\n";
  {
    std::unique_ptr<Testing::FileDisk> file = Testing::FileDisk::Open(restored, 512);
    ASSERT_TRUE(file);
    std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(file.get(), kFirst, sectors));
    ASSERT_TRUE(root);
    EXPECT_NE(dynamic_cast<FileSystemDriverPosix::DirReference*>(root.get()), nullptr);
    ASSERT_NO_FATAL_FAILURE(Testing::ReplaceByRename(*root, "docs/readme.new", "docs/readme.txt", text));
  }
  const std::string cut = dir.Join("hfs.img");
  ASSERT_EQ(Testing::RunShell("dd if=" + Quote(restored) + " of=" + Quote(cut) +
                              " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(kFirst * 512) +
                              " count=" + std::to_string(sectors * 512) + " status=none"),
            0);
  EXPECT_EQ(HfsEngineTest::StrictFullRead(cut), "");
  int status = 0;
  EXPECT_EQ(Testing::Capture("grub-fstest " + Quote(cut) + " cat /docs/readme.txt 2>&1", &status), text);
  EXPECT_EQ(status, 0) << "grub-fstest (package grub-common)";
  const std::string local = dir.Join("text");
  std::ofstream(local, std::ios::binary) << text;
  const std::string sum = Testing::Capture("sha256sum " + Quote(local)).substr(0, 64);
  std::map<std::string, std::string> seen;
  for (const Testing::GuestFile& f : Testing::GuestVm::List("hfsplus", cut))
    if (f.path.rfind("docs/readme", 0) == 0) seen[f.path] = f.sha256;
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"docs/readme.txt", sum}}));
}

}  // namespace
