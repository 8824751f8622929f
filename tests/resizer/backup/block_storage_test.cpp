#include "resizer/backup/block_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "backup/crypt/genkey.h"
#include "common/adler32.h"
#include "common/endian.h"
#include "common/text.h"
#include "resizer/backup/reader_ioctl.h"
#include "testing/scripted_archive_file.h"
#include "tests/resizer/error_text.h"

namespace block_storage_test {

using ResizerTest::CodeOf;
using resizer::BlockStorage;
using resizer::FreeBlocksList;

constexpr unsigned int kNone = FreeBlocksList::kNone;

std::vector<unsigned char> Block(unsigned int size, unsigned char fill) { return std::vector<unsigned char>(size, fill); }

TEST(BlockStorage, BlocksCountReserveReadAndWrite) {
  Testing::MemoryFile file;
  BlockStorage storage(static_cast<rio_file*>(&file));
  EXPECT_INTERNAL(storage.GetBlocksCount(), "Internal error: block size is not set");
  storage.SetBlockSize(512);
  EXPECT_EQ(storage.GetBlocksCount(), 0u);
  EXPECT_EQ(storage.ReserveBlock(), 0u);
  EXPECT_EQ(file.Data(), std::string(512, '\0'));
  storage.WriteBlock(2, Block(512, 7).data());
  EXPECT_EQ(storage.GetBlocksCount(), 3u);
  std::vector<unsigned char> got(512);
  storage.ReadBlock(2, got.data());
  EXPECT_EQ(got, Block(512, 7));
  // A partial last block counts.
  unsigned long done = 0;
  file.SeekEnd(0);
  file.Write("x", 1, done);
  EXPECT_EQ(storage.GetBlocksCount(), 4u);
  EXPECT_EQ(storage.ReserveBlock(), 4u);
  // Reading the partial block is short: the end of the file, as the read error.
  Testing::MemoryFile shortFile(std::string(700, 'a'));
  BlockStorage reader(static_cast<ri_file*>(&shortFile));
  reader.SetBlockSize(512);
  try {
    reader.ReadBlock(1, got.data());
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70003u);
    EXPECT_EQ(e.GetSuberror().GetCode(), 0x40002u);
  }
  EXPECT_FALSE(shortFile.IsErrorPending());
  // Read-only storage refuses writes.
  try {
    reader.WriteBlock(0, got.data());
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70004u);
    EXPECT_EQ(e.GetSuberror().GetCode(), 0x4000Eu);
  }
  // A short write is a full disk.
  file.SetCapacity(static_cast<long long>(file.Data().size()) + 100);
  try {
    storage.ReserveBlock();
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70015u);  // the disk-full cause becomes DiskFull
  }
}

TEST(BlockStorage, PreserveAndCommitAreWriteErrorsWhenRefused) {
  Testing::ScriptedArchiveFile file;
  BlockStorage storage(static_cast<rio_file*>(&file));
  // A plain file knows neither request: unsupported is a write error too.
  EXPECT_EQ(CodeOf([&] { storage.SetPreservingFiles(); }), 0x70004u);
  EXPECT_EQ(CodeOf([&] { storage.CommitChanges(); }), 0x70004u);
  EXPECT_EQ(file.CountRequests(resizer::kIoctlPreserveFiles), 1u);
  EXPECT_EQ(file.CountRequests(resizer::kIoctlCommitChanges), 1u);
  EXPECT_FALSE(file.IsErrorPending());
  file.AnswerRequest(resizer::kIoctlPreserveFiles);
  file.AnswerRequest(resizer::kIoctlCommitChanges);
  storage.SetPreservingFiles();
  storage.CommitChanges();
}

TEST(BlockStorage, EncryptedBlocksReadBackAndDifferOnDisk) {
  Crypto::EncryptionParameters parameters;
  parameters.algorithm = Crypto::kAlgorithmAES256;
  Crypto::Recipient recipient;
  recipient.password = Common::ToWString(u"secret");
  parameters.recipients.push_back(recipient);
  std::vector<unsigned char> key, information;
  ASSERT_TRUE(Crypto::GenerateKey(parameters, key, information).IsSuccess());

  Testing::MemoryFile file;
  {
    BlockStorage storage(static_cast<rio_file*>(&file));
    storage.SetBlockSize(4096);
    storage.Encrypt(key);  // block size first, then the key
    EXPECT_TRUE(storage.IsEncrypted());
    storage.WriteBlock(0, Block(4096, 0x11).data());
    storage.WriteBlock(1, Block(4096, 0x11).data());
  }
  ASSERT_EQ(file.Data().size(), 8192u);
  EXPECT_NE(file.Data().substr(0, 4096), std::string(4096, '\x11'));
  // Each block chains from its own position.
  EXPECT_NE(file.Data().substr(0, 4096), file.Data().substr(4096, 4096));
  {
    BlockStorage reader(static_cast<ri_file*>(&file));
    reader.Encrypt(key);  // the key first, then the block size
    reader.SetBlockSize(4096);
    std::vector<unsigned char> got(4096);
    reader.ReadBlock(1, got.data());
    EXPECT_EQ(got, Block(4096, 0x11));
    EXPECT_EQ(CodeOf([&] { reader.WriteBlock(0, got.data()); }), 0x70004u);
  }
  // A block size the cipher cannot take is the encryption error.
  BlockStorage odd(static_cast<rio_file*>(&file));
  odd.SetBlockSize(4100);
  EXPECT_EQ(CodeOf([&] { odd.Encrypt(key); }), 0x70027u);
}

// --- Free blocks ---

// 64-byte blocks: C = 14 numbers per descriptor, T = 28.
struct FreeListFixture {
  Testing::MemoryFile file{std::string(64 * 200, '\0')};
  BlockStorage storage{static_cast<rio_file*>(&file)};
  FreeBlocksList list{&storage};
  FreeListFixture() {
    storage.SetBlockSize(64);
    list.Initialize(kNone);
  }
  // The numbers, link and checksum of the descriptor at `block`.
  std::vector<unsigned int> Descriptor(unsigned int block, unsigned int& link) const {
    const auto* b = reinterpret_cast<const unsigned char*>(file.Data().data()) + 64 * block;
    std::vector<unsigned int> numbers;
    for (unsigned int i = 0; i < 14 && Common::LoadLE32(b + 4 * i) != kNone; ++i)
      numbers.push_back(Common::LoadLE32(b + 4 * i));
    link = Common::LoadLE32(b + 56);
    EXPECT_EQ(Common::LoadLE32(b + 60), Common::Adler32(b, 60));
    return numbers;
  }
};

TEST(FreeBlocksList, TheThresholdWritesTheHighestNumbersIntoTheLowestOfThem) {
  FreeListFixture f;
  for (unsigned int b = 100; b < 127; ++b) f.list.AddFreeBlock(b);
  EXPECT_EQ(f.list.HeldCount(), 27u);
  EXPECT_EQ(f.list.GetHead(), kNone);
  f.list.AddFreeBlock(127);  // the 28th: 114..127 leave, 114 holds the others
  EXPECT_EQ(f.list.HeldCount(), 14u);
  EXPECT_EQ(f.list.GetHead(), 114u);
  unsigned int link = 0;
  std::vector<unsigned int> expected;
  for (unsigned int b = 115; b < 128; ++b) expected.push_back(b);
  EXPECT_EQ(f.Descriptor(114, link), expected);
  EXPECT_EQ(link, kNone);
  EXPECT_EQ(f.list.Pending(), std::vector<unsigned int>{114});
  // Held numbers come first, in order from `after`, wrapping around.
  EXPECT_EQ(f.list.PeekNextFreeBlock(105), 105u);
  EXPECT_EQ(f.list.GetNextFreeBlock(150), 100u);
  EXPECT_EQ(f.list.GetNextFreeBlock(kNone), 101u);
  for (unsigned int i = 0; i < 12; ++i) f.list.GetNextFreeBlock(0);
  EXPECT_EQ(f.list.HeldCount(), 0u);
  // With nothing held the descriptor is read back: its own block is free.
  EXPECT_EQ(f.list.GetNextFreeBlock(0), 114u);
  EXPECT_EQ(f.list.HeldCount(), 13u);
  EXPECT_EQ(f.list.GetHead(), kNone);
  EXPECT_FALSE(f.list.Pending().size());
}

TEST(FreeBlocksList, FlushChainsDescriptorsThatAFreshListReadsBack) {
  FreeListFixture f;
  std::vector<unsigned int> all;
  for (unsigned int b = 10; b < 50; b += 2) {
    f.list.AddFreeBlock(b);
    all.push_back(b);
  }
  f.list.Flush();
  EXPECT_EQ(f.list.HeldCount(), 0u);
  const unsigned int head = f.list.GetHead();
  unsigned int link = 0;
  f.Descriptor(head, link);
  EXPECT_NE(link, kNone);  // two descriptors: the later links to the first

  FreeBlocksList again(&f.storage);
  again.Initialize(head);
  std::vector<unsigned int> got;
  while (again.HasFreeBlocks()) got.push_back(again.GetNextFreeBlock(0));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, all);
}

TEST(FreeBlocksList, DamagedAndLoopingChains) {
  FreeListFixture f;
  for (unsigned int b = 30; b < 35; ++b) f.list.AddFreeBlock(b);
  f.list.Flush();
  const unsigned int head = f.list.GetHead();
  ASSERT_EQ(head, 30u);
  // A descriptor that links to itself and one with a bad checksum.
  std::string bytes = f.file.Data();
  unsigned char* b = reinterpret_cast<unsigned char*>(bytes.data()) + 64 * head;
  Common::StoreLE32(b + 56, head);
  Common::StoreLE32(b + 60, Common::Adler32(b, 60));
  Testing::MemoryFile looped(bytes);
  BlockStorage loopedStorage(static_cast<rio_file*>(&looped));
  loopedStorage.SetBlockSize(64);
  FreeBlocksList list(&loopedStorage);
  list.Initialize(head);
  unsigned int handed = 0;
  while (list.HasFreeBlocks()) {
    list.GetNextFreeBlock(0);
    ASSERT_LT(++handed, 10u);  // each block once, then the list is empty
  }
  EXPECT_EQ(handed, 5u);

  b[3] ^= 1;
  Testing::MemoryFile damaged(bytes);
  BlockStorage damagedStorage(static_cast<rio_file*>(&damaged));
  damagedStorage.SetBlockSize(64);
  FreeBlocksList broken(&damagedStorage);
  EXPECT_EQ(CodeOf([&] { broken.Initialize(head); }), 0x70020u);
}

// Writes into the listed blocks of 64 bytes fail.
class BadBlocksFile : public Testing::MemoryFile {
 public:
  BadBlocksFile(std::string content, std::set<long long> bad) : MemoryFile(std::move(content)), m_bad(std::move(bad)) {}
  void Write(const void* data, unsigned long size, unsigned long& done) override {
    done = 0;
    if (m_bad.count(Position() / 64) != 0) {
      SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
      return;
    }
    MemoryFile::Write(data, size, done);
  }

 private:
  std::set<long long> m_bad;
};

TEST(FreeBlocksList, AFailedDescriptorWriteMovesToTheNextNumber) {
  for (const std::set<long long>& bad : {std::set<long long>{20}, std::set<long long>{20, 25, 30}}) {
    BadBlocksFile file(std::string(64 * 40, '\0'), bad);
    BlockStorage storage(static_cast<rio_file*>(&file));
    storage.SetBlockSize(64);
    FreeBlocksList list(&storage);
    list.Initialize(kNone);
    for (unsigned int b : {20, 25, 30}) list.AddFreeBlock(b);
    if (bad.size() == 3) {
      // The third failure in a row is the storage's error.
      EXPECT_EQ(CodeOf([&] { list.Flush(); }), 0x70004u);
      continue;
    }
    list.Flush();
    EXPECT_EQ(list.GetHead(), 25u);
    EXPECT_EQ(list.HeldCount(), 0u);
    // 25 holds 30; 20, which could not be written, is not offered again.
    std::vector<unsigned int> got;
    while (list.HasFreeBlocks()) got.push_back(list.GetNextFreeBlock(0));
    EXPECT_EQ(got, (std::vector<unsigned int>{25, 30}));
  }
}

}  // namespace
