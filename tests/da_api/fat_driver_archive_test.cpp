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
#include <sstream>
#include <string>
#include "common/text.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "file/filesys/driver_wrappers.h"
#include "file/filesys/driver_windows.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "testing/driver_archive.h"
#include "testing/fdisk_disks.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace fat_driver_archive_test {

using ustring = FileSystemDriver::ustring;

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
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

// The example disk and its archive, made once for the tests of this file
// (neither test changes them).
class ExampleArchive {
 public:
  ExampleArchive() : work(dir.Join("vm")), archive(work + "/vm.kst") {
    if (Testing::RunShell("command -v sfdisk mkfs.fat mmd mcopy mtype fsck.fat mkfs.ext4 debugfs cmp >/dev/null") != 0)
      failure = "needs fdisk (sfdisk), dosfstools, mtools, e2fsprogs and diffutils (cmp)";
    else
      failure = Testing::MakeVmDiskArchive(work);
  }

  const Testing::TempDir dir;
  const std::string work;
  const std::string archive;
  std::string failure;  // empty when both were made
};

const ExampleArchive& MadeExampleArchive() {
  static const ExampleArchive made;
  return made;
}

// make-vm-disk puts its FAT partition at sector 2048.
constexpr unsigned long long kFatFirst = 2048;

TEST(FatDriverArchive, TheArchivedFatPartitionOfTheExampleDiskMountsAndReadsAsItsFiles) {
  const ExampleArchive& made = MadeExampleArchive();
  ASSERT_EQ(made.failure, "");
  const std::string& work = made.work;
  // One volume for a disk this small.
  ASSERT_NE(Testing::RunShell("test -e " + Testing::Quote(work + "/vm2.kst")), 0);
  Testing::OpenedArchive archive(made.archive);
  ASSERT_NE(archive.Computer(), nullptr);
  const holder* fatPartition = archive.PartitionAt(kFatFirst);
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

// The native mounts, counted: an archive's partition must never reach them.
class CountingNativeMount final : public UnixNativeMount {
 public:
  rio_dir* MountImpl(const std::string&, bool) override {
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
    files[prefix + name] = Testing::ReadToEnd(*file);
  }
  EXPECT_EQ(entry->GetError().GetCode(), 0x40002u);
}

TEST(FatDriverArchive, TheArchivedFatPartitionMountedByIdListsItsFilesAndARestoredDiskTakesARewrite) {
  const ExampleArchive& made = MadeExampleArchive();
  ASSERT_EQ(made.failure, "");
  const Testing::TempDir dir;
  const std::string& work = made.work;
  const std::string& archivePath = made.archive;

  {
    Testing::OpenedArchive archive(archivePath);
    const holder* fatPartition = archive.PartitionAt(kFatFirst);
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
        EXPECT_EQ(Testing::RunShell("cmp -s " + Testing::Quote(copy) + " " + Testing::Quote(work + "/files/fat/" + source)), 0)
            << inVolume;
      }
    }
    EXPECT_EQ(native.calls, 0u);
  }

  // The restored disk: its FAT partition by sector range, a file rewritten
  // the way the boot fix-ups do it.
  const std::string restored = dir.Join("new.img");
  std::string out;
  ASSERT_EQ(Testing::RunHostTool("restore", archivePath, restored, &out), 0) << out;
  const std::string text = "Rewritten through the driver's Windows tree.\n";
  {
    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(restored, 512);
    ASSERT_TRUE(disk);
    std::unique_ptr<rio_dir> root(MountFATFileSystem.Mount(disk.get(), 2048, 81920));
    ASSERT_TRUE(root);
    std::unique_ptr<rio_dir> docs(root->OpenDir(Common::Utf8ToWString("docs").c_str()));
    ASSERT_TRUE(docs);
    // FAT refuses to rename onto a name that is taken.
    ASSERT_NO_FATAL_FAILURE(Testing::ReplaceByRename(*docs, "readme.new", "readme.txt", text));
  }
  const std::string cut = dir.Join("fat.img");
  ASSERT_EQ(Testing::RunShell("dd if=" + Testing::Quote(restored) + " of=" + Testing::Quote(cut) +
                              " bs=512 skip=2048 count=81920 status=none"),
            0);
  int status = -1;
  const std::string report = Testing::Capture("fsck.fat -n " + Testing::Quote(cut) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << report;
  EXPECT_EQ(Testing::Capture("MTOOLS_SKIP_CHECK=1 mtype -i " + Testing::Quote(restored + "@@1M") + " ::docs/readme.txt"), text);
}

}  // namespace
