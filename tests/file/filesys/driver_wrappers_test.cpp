// The file and iterator wrappers over the toy driver: sharing rules, stored
// errors, positions, requests, and the end of a listing.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file/file_error.h"
#include "file/file_ioctl.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/driver_wrappers.h"
#include "testing/fdisk_disks.h"
#include "testing/filesys_toy_driver.h"

namespace driver_wrappers_test {

using Reference = std::unique_ptr<FileSystemDriver::FileReference>;

unsigned int StoredCode(file_object& object) { return object.GetError().GetCode(); }

class DriverWrappersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_memory = std::make_unique<Testing::MemoryDisk>(256);
    Testing::ToyFormat(*m_memory, 0, Testing::ToyTree());
    m_faulty = std::make_unique<Testing::FaultyDisk>(m_memory.get());
    m_driver = new Testing::ToyDriver(m_faulty.get(), 0, 256, 9200);
    m_driver->AddRef();  // the test's own
    m_root = m_driver->GetDirectoryObject(0u);
    m_root->AddRef();
  }
  void TearDown() override {
    m_root->DecRef();
    m_driver->Release();
  }

  // What ConvertFile answers for one more open of `file`: a reference, or
  // null after the refusal it threw.
  Reference OpenRef(FileSystemDriver::FileObject* file, bool write, bool share, unsigned int* refused = nullptr) {
    Common::ScopedLock<Mutex> lock(m_driver->OperationMutex());
    try {
      return Reference(m_driver->ConvertFile(file, write, share));
    } catch (const Common::Error& error) {
      if (refused != nullptr) *refused = error.GetCode();
      return nullptr;
    }
  }
  Reference OpenFile(const char* name, bool write, bool share = false) {
    return OpenRef(m_root->Open(Testing::FsText(name)), write, share);
  }
  unsigned long long DataSector(unsigned int id) { return m_driver->Entry(id).start; }

  std::unique_ptr<Testing::MemoryDisk> m_memory;
  std::unique_ptr<Testing::FaultyDisk> m_faulty;
  Testing::ToyDriver* m_driver = nullptr;
  FileSystemDriver::DirectoryObject* m_root = nullptr;
};

TEST_F(DriverWrappersTest, SharingRules) {
  struct Open {
    bool write;
    bool share;
    bool granted;
  };
  struct Case {
    const char* what;
    std::vector<Open> opens;
  };
  const Case cases[] = {
      {"readers without sharing exclude every writer",
       {{false, false, true}, {false, false, true}, {true, false, false}, {true, true, false}}},
      {"a sharing writer admits sharing readers and writers only",
       {{true, true, true}, {false, true, true}, {false, false, false}, {true, true, true}}},
      {"an exclusive writer admits nobody",
       {{true, false, true}, {false, true, false}, {false, false, false}, {true, true, false}}},
      {"a sharing reader admits a sharing writer, then only sharing opens",
       {{false, true, true}, {true, false, false}, {true, true, true}, {false, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSystemDriver::FileObject* file = m_root->Open(Testing::FsText("a.txt"));
    std::vector<Reference> held;
    for (std::size_t i = 0; i < c.opens.size(); ++i) {
      const Open& o = c.opens[i];
      const unsigned int opens = file->OpenCount(), writers = file->WriterCount(), deny = file->DenyWriteCount();
      const unsigned long long refs = m_driver->RefCount();
      unsigned int refused = 0;
      Reference r = OpenRef(file, o.write, o.share, &refused);
      EXPECT_EQ(r != nullptr, o.granted) << "open " << i;
      if (r) {
        held.push_back(std::move(r));
      } else {
        EXPECT_EQ(refused, File::kOpenError);
        EXPECT_EQ(file->OpenCount(), opens);
        EXPECT_EQ(file->WriterCount(), writers);
        EXPECT_EQ(file->DenyWriteCount(), deny);
        EXPECT_EQ(m_driver->RefCount(), refs);
      }
    }
    held.clear();  // the last one deletes the file object
  }
}

TEST_F(DriverWrappersTest, TheLastWriterFlushesAndTheLastReferenceDeletes) {
  FileSystemDriver::FileObject* file = m_root->Open(Testing::FsText("a.txt"));
  const unsigned int deleted = m_driver->filesDeleted;
  Reference reader = OpenRef(file, false, true);
  Reference writer = OpenRef(file, true, true);
  Reference second = OpenRef(file, true, true);
  writer.reset();
  EXPECT_EQ(m_driver->fileFlushes, 0u);
  second.reset();
  EXPECT_EQ(m_driver->fileFlushes, 1u);
  EXPECT_EQ(m_driver->filesDeleted, deleted);
  reader.reset();
  EXPECT_EQ(m_driver->filesDeleted, deleted + 1);

}

TEST_F(DriverWrappersTest, AHalfFailedReadAdvancesByWhatWasReadAndStoresTheError) {
  Reference file = OpenFile("a.txt", false);
  m_faulty->FailSector(DataSector(11) + 1, Fdisk::DiskOpRead);
  std::vector<unsigned char> bytes(1000);
  unsigned long done = 1;
  file->Read(bytes.data(), 1000, done);
  EXPECT_EQ(done, 512u);
  EXPECT_EQ(file->Position(), 512);
  EXPECT_EQ(bytes[511], Testing::ToyByte(11, 511));
  EXPECT_TRUE(file->IsErrorPending());
  // Once an error is stored nothing more is tried, and seeks keep still.
  const unsigned int calls = m_faulty->Calls();
  file->Read(bytes.data(), 10, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file->Seek(3), 512);
  EXPECT_EQ(file->SeekEnd(0), 512);
  EXPECT_EQ(m_faulty->Calls(), calls);
  // The size is still asked.
  EXPECT_EQ(file->Size(), 1000);
  EXPECT_EQ(StoredCode(*file), File::kReadError);
  // With the error taken the reference works again.
  EXPECT_EQ(file->Seek(0), 0);
  file->Read(bytes.data(), 10, done);
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(file->Position(), 10);
}

TEST_F(DriverWrappersTest, AFullVolumeIsAShortWriteFirstAndAStoredErrorWhenNothingFits) {
  Reference file = OpenFile("a.txt", true);
  std::vector<unsigned char> bytes(1500, 0x3C);
  unsigned long done = 0;
  file->Write(bytes.data(), 1500, done);
  // Two sectors of room: the count tells, the reference stays usable.
  EXPECT_EQ(done, 1024u);
  EXPECT_EQ(file->Position(), 1024);
  EXPECT_FALSE(file->IsErrorPending());
  // Nothing fits any more: a caller that only looked at the count would
  // retry for ever, so the error is stored.
  file->Write(bytes.data(), 100, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(StoredCode(*file), File::kDiskFull);
  EXPECT_EQ(file->Size(), 1024);
  file->Flush();
  EXPECT_FALSE(file->IsErrorPending());
  EXPECT_EQ(m_memory->Sector(DataSector(11) + 1)[511], 0x3C);
  EXPECT_EQ(Common::LoadLE64(m_memory->Sector(1) + 10 * 64 + 56), 1024u);
}

TEST_F(DriverWrappersTest, FailuresOfSizesAndCursorsAreStored) {
  Reference file = OpenFile("a.txt", false);
  m_driver->failSizes = true;
  EXPECT_EQ(file->Size(), 0);
  // Nothing more is done while it is stored.
  EXPECT_EQ(file->SeekEnd(-10), 0);
  unsigned long done = 1;
  unsigned char byte = 0;
  file->Read(&byte, 1, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(StoredCode(*file), File::kCorrupted);
  m_driver->failSizes = false;
  EXPECT_EQ(file->SeekEnd(-10), 990);
  // A stored error is not replaced by a later failure of Size.
  m_faulty->FailSector(DataSector(11) + 1, Fdisk::DiskOpRead);
  file->Read(&byte, 1, done);
  m_driver->failSizes = true;
  EXPECT_EQ(file->Size(), 0);
  m_driver->failSizes = false;
  EXPECT_EQ(StoredCode(*file), File::kReadError);
  m_driver->failSizes = true;

  std::unique_ptr<FileSystemDriver::IteratorReference> it;
  {
    Common::ScopedLock<Mutex> lock(m_driver->OperationMutex());
    it.reset(m_driver->ConvertIterator(m_root->GetIterator(Testing::FsText("a.txt"))));
  }
  // A failing attribute keeps the cursor...
  EXPECT_EQ(it->Size(), 0);
  EXPECT_EQ(StoredCode(*it), File::kCorrupted);
  m_driver->failSizes = false;
  EXPECT_EQ(Testing::FsNarrow(it->FileName()), "a.txt");
  EXPECT_EQ(it->Size(), 1000);
  // ...a failing Next drops it.
  m_driver->failNext = true;
  it->Next();
  m_driver->failNext = false;
  EXPECT_EQ(StoredCode(*it), File::kCorrupted);
  EXPECT_EQ(it->FileName(), nullptr);
  EXPECT_EQ(StoredCode(*it), File::kEof);
}

TEST_F(DriverWrappersTest, PositionsAndSeeks) {
  Reference file = OpenFile("s.sec", false);
  EXPECT_EQ(file->SeekEnd(-10), 90);
  EXPECT_EQ(file->SeekRel(-100), -10);
  EXPECT_EQ(file->Seek(600), 600);
  ioctl_get_sector gsec{};
  gsec.code = kIoctlGetSector;
  gsec.base = true;
  file->IOCTL(gsec);
  EXPECT_FALSE(file->IsErrorPending());
  EXPECT_EQ(gsec.sector, DataSector(13) + 1);
  EXPECT_FALSE(gsec.base);
}

TEST_F(DriverWrappersTest, ChangingRequestsNeedAnOpenForWriting) {
  for (unsigned long long code : {kIoctlDefragment, kIoctlSetFileTimes}) {
    Reference reader = OpenFile("a.txt", false, true);
    ioctl_set_file_times request{};  // the larger of the two records
    request.code = code;
    request.modification = 42;
    reader->IOCTL(request);
    EXPECT_EQ(StoredCode(*reader), File::kReadOnly);
    Reference writer = OpenFile("a.txt", true, true);
    writer->IOCTL(request);
    EXPECT_EQ(StoredCode(*writer), 0u);
  }
  // Other requests pass to the file object.
  Reference reader = OpenFile("a.txt", false);
  ioctl_allocation_runs runs;
  ioctl_allocation_map alcm{};
  alcm.code = kIoctlAllocationMap;
  alcm.length = 10;
  alcm.result = &runs;
  reader->IOCTL(alcm);
  EXPECT_EQ(StoredCode(*reader), 0u);
  EXPECT_EQ(runs.count, 1u);
  ioctl_argument unknown{IoctlCode("XXXX")};
  reader->IOCTL(unknown);
  EXPECT_EQ(StoredCode(*reader), File::kUnsupported);
}

TEST_F(DriverWrappersTest, RunningOutOfMemoryInsideADriverCallIsAStoredFileError) {
  Reference file = OpenFile("a.txt", false);
  m_driver->failAllocation = true;
  std::vector<unsigned char> bytes(10);
  unsigned long done = 0;
  file->Read(bytes.data(), 10, done);
  m_driver->failAllocation = false;
  EXPECT_EQ(StoredCode(*file), File::kOutOfMemory);
  EXPECT_EQ(FileSystemMountHandler::NewHandler::Depth(), 0u);
}

TEST_F(DriverWrappersTest, AListingEndsWithEndOfFileAndItsDefaults) {
  std::unique_ptr<FileSystemDriver::IteratorReference> it;
  {
    Common::ScopedLock<Mutex> lock(m_driver->OperationMutex());
    it.reset(m_driver->ConvertIterator(m_root->GetIterator()));
  }
  std::vector<std::string> names;
  while (!it->IsErrorPending()) {
    names.push_back(Testing::FsNarrow(it->FileName()));
    it->Next();
  }
  EXPECT_EQ(names.size(), 13u);
  EXPECT_EQ(names.front(), "d1");
  EXPECT_EQ(names.back(), "s.sec");
  EXPECT_EQ(it->PeekError().GetCode(), File::kEof);
  EXPECT_EQ(it->FileName(), nullptr);
  EXPECT_EQ(StoredCode(*it), File::kEof);
  // With the error taken, the missing cursor answers the end again.
  EXPECT_TRUE(it->IsHidden());
  EXPECT_EQ(StoredCode(*it), File::kEof);
  EXPECT_EQ(it->HardLinkCount(), 1u);
  EXPECT_EQ(it->DOSAttributes(), 0xFFFFFFFFu);
  try {
    it->GetObject();
    ADD_FAILURE();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), File::kEof);
  }

  // An empty directory lists nothing from the start.
  std::unique_ptr<FileSystemDriver::IteratorReference> empty;
  {
    Common::ScopedLock<Mutex> lock(m_driver->OperationMutex());
    empty.reset(m_driver->ConvertIterator(m_driver->GetDirectoryObject(12)->GetIterator()));
  }
  EXPECT_EQ(empty->FileName(), nullptr);
  empty->Next();
  EXPECT_EQ(StoredCode(*empty), File::kEof);
}

TEST_F(DriverWrappersTest, SecurityBytesComeAsACopyTheSenderOwns) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
  };
  for (const Case& c : {Case{"s.sec", {1, 2, 3, 4}}, Case{"a.txt", {}}}) {
    std::unique_ptr<FileSystemDriver::IteratorReference> it;
    {
      Common::ScopedLock<Mutex> lock(m_driver->OperationMutex());
      it.reset(m_driver->ConvertIterator(m_root->GetIterator(Testing::FsText(c.name))));
    }
    ioctl_get_security grsq{};
    grsq.code = kIoctlGetSecurity;
    it->IOCTL(grsq);
    EXPECT_EQ(StoredCode(*it), 0u);
    std::unique_ptr<unsigned char[]> owned(grsq.data);
    EXPECT_EQ(std::vector<unsigned char>(grsq.data, grsq.data + grsq.length), c.bytes) << c.name;
    EXPECT_EQ(grsq.data == nullptr, c.bytes.empty());
    ioctl_argument other{kIoctlAllocationMap};
    it->IOCTL(other);
    EXPECT_EQ(StoredCode(*it), File::kUnsupported);
  }
}

TEST_F(DriverWrappersTest, WrappersKeepTheDriverAlive) {
  const unsigned long long refs = m_driver->RefCount();
  Reference file = OpenFile("a.txt", false);
  std::unique_ptr<FileSystemDriver::IteratorReference> it;
  {
    Common::ScopedLock<Mutex> lock(m_driver->OperationMutex());
    it.reset(m_driver->ConvertIterator(m_root->GetIterator()));
  }
  EXPECT_EQ(m_driver->RefCount(), refs + 2);
  it->DeleteObject();
  EXPECT_FALSE(it->IsErrorPending());
  it.reset();
  file.reset();
  EXPECT_EQ(m_driver->RefCount(), refs);
}

}  // namespace
