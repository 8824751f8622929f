// Driver objects over the toy driver: the directory-object cache, the
// defaults of cursors and file objects, and the driver's and file objects'
// control requests.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/file_ioctl.h"
#include "file/filesys/driver.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/driver_wrappers.h"
#include "resizer/snapshot_bitmap.h"
#include "testing/fdisk_disks.h"
#include "testing/filesys_toy_driver.h"
#include "testing/thrown_code.h"

namespace driver_objects_test {

using Testing::CodeOf;

// An archived partition image whose stored data puts volume sector s at
// s * 1000 + 7.
class MappedImage : public VirtualPartitionImage {
 public:
  explicit MappedImage(Fdisk::SimpleDisk* inner) : m_inner(inner) {
    m_sectorSize = inner->GetSectorSize();
    m_maxAbsSector = inner->GetMaxAbsSector();
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    return m_inner->IoOp(op, sector, buffer, count);
  }
  const unsigned char* Bitmap() const override { return nullptr; }
  unsigned long long BitmapSize() const override { return 0; }
  unsigned long long GetPhysicalLocation(unsigned long long sector) const override { return sector * 1000 + 7; }

 private:
  Fdisk::SimpleDisk* m_inner;
};

class DriverObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_disk = std::make_unique<Testing::MemoryDisk>(256);
    Testing::ToyFormat(*m_disk, 0, Testing::ToyTree());
    Open(m_disk.get());
  }
  void TearDown() override { Close(); }

  void Open(Fdisk::SimpleDisk* disk, unsigned int flags = 0) {
    Close();
    m_driver = new Testing::ToyDriver(disk, 0, 256, 9100);
    m_driver->SetMountFlags(flags);
    m_driver->AddRef();  // the test's own
  }
  void Close() {
    if (m_driver != nullptr) m_driver->Release();
    m_driver = nullptr;
  }
  // An iterator reference standing on the root entry `id`.
  std::unique_ptr<FileSystemDriver::IteratorReference> EntryOf(unsigned int id) {
    auto* cursor = new Testing::ToyIterator(m_driver, 0, 0);
    EXPECT_TRUE(cursor->Seek(id));
    return std::unique_ptr<FileSystemDriver::IteratorReference>(m_driver->ConvertIterator(cursor));
  }

  std::unique_ptr<Testing::MemoryDisk> m_disk;
  Testing::ToyDriver* m_driver = nullptr;
};

TEST_F(DriverObjectsTest, TheDirectoryCacheReusesObjectsAndKeepsTheEightMostRecent) {
  const unsigned int made = Testing::ToyDirectory::Made();
  FileSystemDriver::DirectoryObject* d1 = m_driver->GetDirectoryObject(1);
  FileSystemDriver::DirectoryObject* d2 = m_driver->GetDirectoryObject(2);
  EXPECT_EQ(m_driver->GetDirectoryObject(1), d1);
  EXPECT_EQ(Testing::ToyDirectory::Made() - made, 2u);
  // The second lookup moved d1 to the recent end: the list runs d2, d1,
  // d3, ..., d10.
  for (unsigned int id = 3; id <= 10; ++id) m_driver->GetDirectoryObject(id);
  FileSystemDriver::DirectoryObject* d4 = m_driver->GetDirectoryObject(4);
  EXPECT_EQ(m_driver->DirectoryCount(), 10u);
  m_driver->TrimDirectoryCache(d2);
  // d2, the oldest, is protected; d1 and d3 go, then 8 are left.
  EXPECT_EQ(m_driver->DirectoryCount(), 8u);
  const unsigned int before = Testing::ToyDirectory::Made();
  EXPECT_EQ(m_driver->GetDirectoryObject(2), d2);
  EXPECT_EQ(m_driver->GetDirectoryObject(4), d4);
  EXPECT_EQ(Testing::ToyDirectory::Made(), before);
  m_driver->GetDirectoryObject(1);
  m_driver->GetDirectoryObject(3);
  EXPECT_EQ(Testing::ToyDirectory::Made(), before + 2);
}

TEST_F(DriverObjectsTest, ReferencedDirectoryObjectsSurviveTrimsButNotAFlushOfTheCache) {
  std::vector<FileSystemDriver::DirectoryObject*> all;
  for (unsigned int id = 1; id <= 10; ++id) {
    all.push_back(m_driver->GetDirectoryObject(id));
    all.back()->AddRef();
  }
  m_driver->TrimDirectoryCache(nullptr);
  EXPECT_EQ(m_driver->DirectoryCount(), 10u);
  const unsigned int live = Testing::ToyDirectory::Live();
  m_driver->FlushDirectoryCache();
  EXPECT_EQ(m_driver->DirectoryCount(), 0u);
  EXPECT_EQ(Testing::ToyDirectory::Live(), live - 10);
}

TEST_F(DriverObjectsTest, AFailingOpenDirEntersNothing) {
  EXPECT_EQ(CodeOf([&] { m_driver->GetDirectoryObject(11); }), File::kNotFound);
  EXPECT_EQ(m_driver->DirectoryCount(), 0u);
  EXPECT_NE(m_driver->GetDirectoryObject(0u), nullptr);
}

TEST_F(DriverObjectsTest, AFileObjectKeepsItsDirectoryReferenced) {
  FileSystemDriver::DirectoryObject* d1 = m_driver->GetDirectoryObject(1);
  {
    std::unique_ptr<FileSystemDriver::FileObject> inner(d1->Open(Testing::FsText("inner")));
    EXPECT_EQ(d1->RefCount(), 1u);
    for (unsigned int id = 2; id <= 10; ++id) m_driver->GetDirectoryObject(id);
    m_driver->TrimDirectoryCache(nullptr);
    EXPECT_EQ(m_driver->GetDirectoryObject(1), d1);
  }
  EXPECT_EQ(d1->RefCount(), 0u);
}

TEST_F(DriverObjectsTest, CursorsAnswerTheDefaultsOfWhatTheyDoNotOverride) {
  FileSystemDriver::DirectoryObject* root = m_driver->GetDirectoryObject(0u);
  std::unique_ptr<FileSystemDriver::IteratorObject> cursor(root->GetIterator(Testing::FsText("a.txt")));
  EXPECT_EQ(cursor->DOSAttributes(), 0xFFFFFFFFu);
  EXPECT_EQ(cursor->UnixPermissions(), 0xFFFFFFFFu);
  EXPECT_EQ(cursor->OwnerID(), 0xFFFFFFFFu);
  EXPECT_EQ(cursor->GroupID(), 0xFFFFFFFFu);
  EXPECT_EQ(cursor->HardLinkCount(), 1u);
  EXPECT_EQ(cursor->ShortName(), nullptr);
  EXPECT_EQ(cursor->SymbolicLinkTarget(), nullptr);
  EXPECT_EQ(cursor->StatusChangeTime(), 0);
  EXPECT_EQ(cursor->DeviceMajor(), 0u);
  void* data = &data;
  EXPECT_EQ(cursor->GetRawSecurity(data), 0u);
  EXPECT_EQ(data, nullptr);
  // Unsupported defaults of directory objects change nothing and say so.
  EXPECT_EQ(CodeOf([&] { root->SetTime(Testing::FsText("a.txt"), 1, 2, 3); }), File::kUnsupported);
  EXPECT_EQ(CodeOf([&] { root->Backup(cursor.get(), 0); }), File::kUnsupported);
  EXPECT_EQ(CodeOf([&] { root->SetShortName(Testing::FsText("a.txt"), nullptr); }), File::kUnsupported);
  EXPECT_FALSE(m_driver->BackupSupported());
  EXPECT_FALSE(m_driver->RestoreSupported());
}

TEST_F(DriverObjectsTest, DriverRequests) {
  ioctl_get_system_partition gsyp{};
  gsyp.code = kIoctlGetSystemPartition;
  gsyp.partition_id = 77;
  m_driver->IOCTL(gsyp);
  EXPECT_EQ(gsyp.partition_id, 0u);

  struct TypeCase {
    const char* type;
    unsigned int code;
  };
  for (const TypeCase& c : {TypeCase{"TOY", 0}, TypeCase{"FAT32", 0}, TypeCase{"ABCDEFGHIJKLMNO", 0},
                            TypeCase{"ABCDEFGHIJKLMNOP", File::kUnsupported}}) {
    m_driver->SetType(c.type);
    ioctl_file_system_type gfst{};
    gfst.code = kIoctlFileSystemType;
    std::memset(gfst.name, 0xFF, sizeof(gfst.name));
    EXPECT_EQ(CodeOf([&] { m_driver->IOCTL(gfst); }), c.code) << c.type;
    if (c.code == 0) {
      EXPECT_EQ(Testing::FsNarrow(gfst.name), c.type);
    } else {
      EXPECT_EQ(gfst.name[0], 0xFFFF) << "a refused name still wrote into the record";
    }
  }

  ioctl_argument unknown{IoctlCode("ZZZZ")};
  EXPECT_EQ(CodeOf([&] { m_driver->IOCTL(unknown); }), File::kUnsupported);

  // "DMNT" flushes the volume.
  m_driver->SetSize(11, 5);
  ioctl_argument dmnt{kIoctlDriverDismount};
  m_driver->IOCTL(dmnt);
  EXPECT_EQ(Common::LoadLE64(m_disk->Sector(1) + 10 * 64 + 56), 5u);
}

TEST_F(DriverObjectsTest, EntryLocationsAndTheirArchiveTranslation) {
  struct Case {
    const char* what;
    bool archive;
    unsigned int id;
  };
  for (const Case& c : {Case{"plain volume", false, 11}, Case{"archived image", true, 11},
                        Case{"archived image, entry without data", true, 1}}) {
    SCOPED_TRACE(c.what);
    MappedImage image(m_disk.get());
    Open(c.archive ? static_cast<Fdisk::SimpleDisk*>(&image) : m_disk.get(),
         c.archive ? FileSystemMountHandler::kMountArchiveImage : 0);
    auto entry = EntryOf(c.id);
    const unsigned long long start = m_driver->Entry(c.id).start;
    ioctl_entry_location gphl{};
    gphl.code = kIoctlEntryLocation;
    gphl.entry = entry.get();
    m_driver->IOCTL(gphl);
    const unsigned long long expected = c.archive && start != 0 ? start * 1000 + 7 : start;
    EXPECT_EQ(gphl.location, expected);
    entry.reset();
    Close();
  }
  Open(m_disk.get());
  ioctl_entry_location gphl{};
  gphl.code = kIoctlEntryLocation;
  EXPECT_EQ(CodeOf([&] { m_driver->IOCTL(gphl); }), File::kOpenError);
  std::unique_ptr<FileSystemDriver::IteratorReference> ended(m_driver->ConvertIterator(nullptr));
  gphl.entry = ended.get();
  EXPECT_EQ(CodeOf([&] { m_driver->IOCTL(gphl); }), File::kEof);
  // A cursor of another volume does not stand on an entry of this one.
  auto* other = new Testing::ToyDriver(m_disk.get(), 0, 256, 9101);
  other->AddRef();
  {
    auto* cursor = new Testing::ToyIterator(other, 0, 0);
    ASSERT_TRUE(cursor->Seek(11));
    std::unique_ptr<FileSystemDriver::IteratorReference> foreign(other->ConvertIterator(cursor));
    gphl.entry = foreign.get();
    EXPECT_EQ(CodeOf([&] { m_driver->IOCTL(gphl); }), File::kOpenError);
  }
  other->Release();
}

// A file object that overrides nothing optional.
class PlainFile : public FileSystemDriver::FileObject {
 public:
  PlainFile() : FileObject(nullptr) {}
  long long Size() override { return 0; }
  unsigned long long GetSector(long long) override { return 0; }
  void Read(void*, long long, unsigned long, unsigned long& done) override { done = 0; }
  void Write(const void*, long long, unsigned long, unsigned long& done) override { done = 0; }
  void Truncate(long long) override {}
  void SetTime(long long modification, long long creation, long long access) override {
    times = {modification, creation, access};
  }
  void Flush() override {}
  std::vector<long long> times;
};

TEST_F(DriverObjectsTest, FileObjectRequests) {
  PlainFile plain;
  ioctl_allocation_runs runs;
  ioctl_allocation_map alcm{};
  alcm.code = kIoctlAllocationMap;
  alcm.length = 100;
  alcm.result = &runs;
  EXPECT_EQ(CodeOf([&] { plain.IOCTL(alcm); }), File::kUnsupported);
  ioctl_set_file_times sftm{};
  sftm.code = kIoctlSetFileTimes;
  sftm.modification = 10;
  sftm.creation = 20;
  sftm.access = 30;
  plain.IOCTL(sftm);
  EXPECT_EQ(plain.times, (std::vector<long long>{10, 20, 30}));
  ioctl_argument unknown{IoctlCode("QQQQ")};
  EXPECT_EQ(CodeOf([&] { plain.IOCTL(unknown); }), File::kUnsupported);

  std::unique_ptr<FileSystemDriver::FileObject> toy(m_driver->GetDirectoryObject(0u)->Open(Testing::FsText("a.txt")));
  alcm.start = 100;
  alcm.length = 5000;
  toy->IOCTL(alcm);
  EXPECT_EQ(runs.count, 1u);
  EXPECT_EQ(runs.firstOffset, 100);
  EXPECT_EQ(runs.firstLength, 1024 - 100);
}

}  // namespace
