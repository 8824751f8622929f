// End to end for the FAT driver: examples/make-vm-disk makes the disk,
// kestrom-host backup stores it, the archive opens as an archive computer,
// and the FAT partition's archived image (GetArchiveRawFS) is mounted with
// the driver's probe. Every file read through the driver equals the one
// make-vm-disk copied in (files/fat/). The same partition mounted by id
// through the mount function lists the same files through the Windows tree,
// and a disk restored by kestrom-host restore takes a rewritten file through
// the tree, checked with fsck.fat and mtype.
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include "common/text.h"
#include "da_api/archive_computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/stddisk.h"
#include "file/filesys/driver_wrappers.h"
#include "file/filesys/driver_windows.h"
#include "file/filesys/fat/fat_driver.h"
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

namespace {

// The native mounts, counted: an archive's partition must never reach them.
class CountingNativeMount final : public UnixNativeMount {
 public:
  rio_dir* MountImpl(const std::string&) override {
    ++calls;
    return nullptr;
  }
  unsigned int calls = 0;
};

// Every file below `dir` read through the tree, by its path ("docs/readme.txt").
void ReadTree(rio_dir* dir, const std::string& prefix, std::map<std::string, std::string>& files, int depth) {
  ASSERT_LT(depth, 8);
  std::unique_ptr<i_dir::iterator> entry(dir->GetIterator());
  ASSERT_TRUE(entry);
  for (; !entry->IsErrorPending(); entry->Next()) {
    const std::string name = Common::WStringToUtf8(ustring(entry->FileName()));
    if (entry->FileType() == FILE_TYPE_DIRECTORY) {
      std::unique_ptr<rio_dir> sub(dir->OpenDir(entry.get()));
      ASSERT_TRUE(sub) << name;
      ReadTree(sub.get(), prefix + name + "/", files, depth + 1);
      continue;
    }
    std::unique_ptr<ri_file> file(dir->OpenI(entry.get(), false));
    ASSERT_TRUE(file) << name;
    std::string text;
    std::string block(65536, '\0');
    for (;;) {
      unsigned long done = 0;
      file->Read(&block[0], static_cast<unsigned long>(block.size()), done);
      text.append(block.data(), done);
      if (done < block.size()) break;
    }
    files[prefix + name] = text;
  }
  EXPECT_EQ(entry->GetError().GetCode(), 0x40002u);
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

}  // namespace

TEST(FatDriverArchive, TheArchivedFatPartitionMountedByIdListsItsFilesAndARestoredDiskTakesARewrite) {
  ASSERT_EQ(Testing::RunShell("command -v sfdisk mkfs.fat mmd mcopy mtype fsck.fat mkfs.ext4 debugfs cmp >/dev/null"), 0)
      << "needs fdisk (sfdisk), dosfstools, mtools, e2fsprogs and diffutils (cmp)";
  Testing::TempDir dir;
  const std::string work = dir.Join("vm");
  ASSERT_EQ(Testing::RunShell(Quote(Testing::SourcePath("examples/make-vm-disk")) + " " + Quote(work) +
                              " >/dev/null 2>&1"),
            0);
  const std::string archivePath = work + "/vm.kst";
  ASSERT_EQ(Testing::RunShell(Quote(KESTROM_HOST_TOOL) + " backup " + Quote(archivePath) + " " +
                              Quote(work + "/vm-disk.img") + " >/dev/null 2>&1"),
            0);

  {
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

    ASSERT_NE(FileSystemProbes::GetProbe(FileSystemProbes::kFat), nullptr);
    CountingNativeMount native;
    UnixNativeMount* before = UnixNativeMount::Install(&native);
    struct Restore {
      UnixNativeMount* before;
      ~Restore() { UnixNativeMount::Install(before); }
    } restore{before};
    for (auto mode : {MountFileSystemFunction::MountMode::DriverOnly, MountFileSystemFunction::MountMode::Default}) {
      SCOPED_TRACE(static_cast<unsigned int>(mode));
      std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(fatPartition->GetId(), mode));
      ASSERT_TRUE(root);
      EXPECT_NE(dynamic_cast<FileSystemDriverWindows::DirReference*>(root.get()), nullptr);
      EXPECT_EQ(Common::WStringToUtf8(ustring(root->FullPath())), "C:\\");
      std::map<std::string, std::string> files;
      ReadTree(root.get(), "", files, 0);
      // make-vm-disk put readme.txt under docs/ and data.bin at the top.
      ASSERT_EQ(files.size(), 2u);
      for (const auto& [inVolume, source] : {std::pair<std::string, std::string>{"docs/readme.txt", "readme.txt"},
                                             std::pair<std::string, std::string>{"data.bin", "data.bin"}}) {
        ASSERT_EQ(files.count(inVolume), 1u) << inVolume;
        const std::string copy = dir.Join("read-" + source);
        std::ofstream(copy, std::ios::binary) << files[inVolume];
        EXPECT_EQ(Testing::RunShell("cmp -s " + Quote(copy) + " " + Quote(work + "/files/fat/" + source)), 0)
            << inVolume;
      }
    }
    EXPECT_EQ(native.calls, 0u);
  }

  // The restored disk: its FAT partition by sector range, a file rewritten
  // the way the boot fix-ups do it.
  const std::string restored = dir.Join("new.img");
  ASSERT_EQ(Testing::RunShell(Quote(KESTROM_HOST_TOOL) + " restore " + Quote(archivePath) + " " + Quote(restored) +
                              " >/dev/null 2>&1"),
            0);
  const std::string text = "Rewritten through the driver's Windows tree.\n";
  {
    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(restored, 512);
    ASSERT_TRUE(disk);
    std::unique_ptr<rio_dir> root(MountFATFileSystem.Mount(disk.get(), 2048, 81920));
    ASSERT_TRUE(root);
    std::unique_ptr<rio_dir> docs(root->OpenDir(Common::Utf8ToWString("docs").c_str()));
    ASSERT_TRUE(docs);
    const ustring temp = Common::Utf8ToWString("readme.new");
    const ustring target = Common::Utf8ToWString("readme.txt");
    {
      std::unique_ptr<rio_file> file(docs->Create(temp.c_str(), false, nullptr));
      ASSERT_TRUE(file);
      unsigned long done = 0;
      file->Write(text.data(), static_cast<unsigned long>(text.size()), done);
      EXPECT_EQ(done, text.size());
      file->Flush();
      EXPECT_EQ(file->GetError().GetCode(), 0u);
    }
    // FAT refuses to rename onto a name that is taken.
    docs->Rename(temp.c_str(), target.c_str());
    EXPECT_EQ(docs->GetError().GetCode(), 0x40013u);
    docs->Remove(target.c_str());
    EXPECT_EQ(docs->GetError().GetCode(), 0u);
    docs->Rename(temp.c_str(), target.c_str());
    EXPECT_EQ(docs->GetError().GetCode(), 0u);
  }
  const std::string cut = dir.Join("fat.img");
  ASSERT_EQ(Testing::RunShell("dd if=" + Quote(restored) + " of=" + Quote(cut) +
                              " bs=512 skip=2048 count=81920 status=none"),
            0);
  int status = -1;
  const std::string report = Testing::Capture("fsck.fat -n " + Quote(cut) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << report;
  EXPECT_EQ(Testing::Capture("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(restored + "@@1M") + " ::docs/readme.txt"), text);
}
