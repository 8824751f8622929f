// End to end for the FAT driver: examples/make-vm-disk makes the disk,
// kestrom-host backup stores it, the archive opens as an archive computer,
// and the FAT partition's archived image (GetArchiveRawFS) is mounted with
// the driver's probe. Every file read through the driver equals the one
// make-vm-disk copied in (files/fat/).
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include "common/text.h"
#include "da_api/archive_computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder.h"
#include "fdisk/stddisk.h"
#include "file/filesys/driver_wrappers.h"
#include "file/filesys/fat/fat_driver.h"
#include "host/backup_common.h"
#include "host/backup_info.h"
#include "host/backup_reader.h"
#include "host/proxy_local.h"
#include "resizer/backup/image_reader.h"
#include "testing/data_dir.h"
#include "testing/temp_dir.h"

namespace {

using ustring = FileSystemDriver::ustring;

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ReleaseDriver {
  void operator()(FATDriver* driver) const { driver->Release(); }
};

// The file at `path` ("/docs/readme.txt") read through the driver in
// pieces of 64 KiB.
std::string ReadThroughDriver(FATDriver& fat, const std::string& path) {
  std::unique_ptr<FileSystemDriver::FileReference> file;
  {
    Common::ScopedLock<Mutex> lock(fat.OperationMutex());
    const std::size_t slash = path.rfind('/');
    const ustring parent = Common::Utf8ToWString(slash == 0 ? "/" : path.substr(0, slash));
    FileSystemDriver::DirectoryObject* dir = fat.GetDirectoryObject(parent);
    if (!dir) return "(no directory)";
    FileSystemDriver::FileObject* object = dir->Open(Common::Utf8ToWString(path.substr(slash + 1)));
    if (!object) return "(no file)";
    file.reset(fat.ConvertFile(object, false, false));
  }
  std::string out;
  std::string block(65536, '\0');
  for (;;) {
    unsigned long done = 0;
    file->Read(&block[0], static_cast<unsigned long>(block.size()), done);
    EXPECT_FALSE(file->IsErrorPending()) << path;
    if (done == 0) break;
    out.append(block.data(), done);
  }
  EXPECT_EQ(static_cast<long long>(out.size()), file->Size()) << path;
  return out;
}

TEST(FatDriverArchive, TheArchivedFatPartitionOfTheExampleDiskMountsAndReadsAsItsFiles) {
  ASSERT_EQ(Testing::RunShell("command -v sfdisk mkfs.fat mmd mcopy mkfs.ext4 debugfs >/dev/null"), 0)
      << "make-vm-disk needs fdisk (sfdisk), dosfstools, mtools and e2fsprogs";
  Testing::TempDir dir;
  const std::string work = dir.Join("vm");
  ASSERT_EQ(Testing::RunShell("'" + Testing::SourcePath("examples/make-vm-disk") + "' '" + work + "' >/dev/null 2>&1"),
            0);
  const std::string archivePath = work + "/vm.kst";
  ASSERT_EQ(Testing::RunShell(std::string("'") + KESTROM_HOST_TOOL + "' backup '" + archivePath + "' '" + work +
                              "/vm-disk.img' >/dev/null 2>&1"),
            0);
  // One volume for a disk this small.
  ASSERT_NE(Testing::RunShell("test -e '" + work + "/vm2.kst'"), 0);
  // The archive opened as the host library opens it (Backup_Open), as an
  // archive computer of the engine.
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

  const holder* fatPartition = nullptr;
  for (stddisk* d = archive->GetDisks().GetFirst(); d; d = d->GetNext())
    for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext())
      if (h->IsPartition() && h->GetStart() == 2048) fatPartition = h;
  ASSERT_NE(fatPartition, nullptr);
  EXPECT_EQ(fatPartition->GetPartitionType(), 0x0C);
  std::unique_ptr<Fdisk::SimpleDisk> image = fatPartition->GetArchiveRawFS();
  ASSERT_TRUE(image);
  ASSERT_EQ(image->GetMaxAbsSector() + 1, 81920u);

  FileSystemMountHandler* handler =
      MountFATFileSystemImplementation(image.get(), 0, image->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0);
  ASSERT_NE(handler, nullptr);
  FATDriver* raw = dynamic_cast<FATDriver*>(handler);
  ASSERT_NE(raw, nullptr);
  raw->AddRef();
  std::unique_ptr<FATDriver, ReleaseDriver> fat(raw);
  EXPECT_EQ(fat->FATBits(), 32u);

  // What make-vm-disk copied in, each file where it put it.
  for (const auto& [inVolume, source] : {std::pair<std::string, std::string>{"/docs/readme.txt", "readme.txt"},
                                         std::pair<std::string, std::string>{"/data.bin", "data.bin"}}) {
    SCOPED_TRACE(inVolume);
    const std::string want = FileText(work + "/files/fat/" + source);
    ASSERT_FALSE(want.empty());
    const std::string got = ReadThroughDriver(*fat, inVolume);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
  fat.reset();
  image.reset();
}

}  // namespace
