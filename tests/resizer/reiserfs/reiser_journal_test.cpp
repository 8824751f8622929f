// The virtual journal replay on journals written row by row into volumes
// that mkreiserfs made: which transactions count, which copy of a block
// wins, and the damage that must stop the replay.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "resizer/block_remap.h"
#include "resizer/errors.h"
#include "tests/resizer/reiserfs/reiser_fixture.h"

namespace reiser_journal_test {

using ReiserTest::CodeOf;
using ReiserTest::Put32;

constexpr unsigned int kBlock = 4096;
constexpr unsigned long long kJournalFirst = 18;  // S + 2 with 4 KiB blocks

struct Transaction {
  unsigned int offset;
  unsigned int id;
  unsigned int mount;
  std::vector<unsigned long long> homes;
  unsigned char fill = 0;  // logged block i is filled with fill + i
  long long commitId = -1;  // -1: the descriptor's
  bool writeLogged = true;
};

class Journal {
 public:
  Journal(const std::string& path, unsigned long long journalSize) : m_blocks{path, kBlock}, m_size(journalSize) {}

  unsigned long long At(unsigned long long offset) const { return kJournalFirst + offset % m_size; }

  void Header(unsigned int lastFlushed, unsigned int firstUnflushed, unsigned int mount,
              unsigned int maxTransaction = 0) {
    std::vector<unsigned char> b = m_blocks.Get(kJournalFirst + m_size);
    Put32(b, 0, lastFlushed);
    Put32(b, 4, firstUnflushed);
    Put32(b, 8, mount);
    Put32(b, 0x18, maxTransaction);
    m_blocks.Put(kJournalFirst + m_size, b);
  }

  void Write(const Transaction& t) {
    const unsigned int length = static_cast<unsigned int>(t.homes.size());
    const unsigned int inDescriptor = (kBlock - 24) / 4;
    std::vector<unsigned char> desc(kBlock, 0), commit(kBlock, 0);
    Put32(desc, 0, t.id);
    Put32(desc, 4, length);
    Put32(desc, 8, t.mount);
    std::memcpy(desc.data() + kBlock - 12, "ReIsErLB", 8);
    Put32(commit, 0, t.commitId < 0 ? t.id : static_cast<unsigned int>(t.commitId));
    Put32(commit, 4, length);
    for (unsigned int i = 0; i < length; ++i) {
      if (i < inDescriptor)
        Put32(desc, 12 + 4 * i, t.homes[i]);
      else
        Put32(commit, 8 + 4 * (i - inDescriptor), t.homes[i]);
    }
    m_blocks.Put(At(t.offset), desc);
    if (t.writeLogged)
      for (unsigned int i = 0; i < length; ++i)
        m_blocks.Put(At(t.offset + 1 + i), std::vector<unsigned char>(kBlock, static_cast<unsigned char>(t.fill + i)));
    m_blocks.Put(At(t.offset + length + 1), commit);
  }

 private:
  ReiserTest::ImageBlocks m_blocks;
  unsigned long long m_size;
};

std::vector<unsigned long long> Journaled(resizer::ReiserFSProcessor& p) {
  resizer::NumberArray numbers;
  p.GetJournaledBlocks(numbers);
  std::vector<unsigned long long> out;
  for (unsigned long long i = 0; i < numbers.Count(); ++i) out.push_back(numbers.Get(i));
  return out;
}

unsigned char FirstByteOf(resizer::ReiserFSProcessor& p, unsigned long long block) {
  resizer::AlignedBuffer buffer;
  buffer.Allocate(kBlock, 512);
  p.ReadBlocks(block, 1, buffer.Data());
  return buffer.Data()[0];
}

class ReiserJournal : public ::testing::Test {
 protected:
  void SetUp() override { m_path = ReiserTest::MakeImage(m_dir, "v.img", 64, "-b 4096"); }
  std::unique_ptr<resizer::ReiserFSProcessor> Open() {
    m_disk = ReiserTest::OpenDisk(m_path);
    return ReiserTest::Open(m_disk.get());
  }
  // Makes the journal `size` blocks long, as a superblock that said so
  // would: the header moves to S + 2 + size.
  void ShrinkJournal(unsigned int size) {
    ReiserTest::ImageBlocks blocks{m_path, kBlock};
    std::vector<unsigned char> sb = blocks.Get(16);
    Put32(sb, 0x14, size);
    blocks.Put(16, sb);
    blocks.Put(kJournalFirst + size, std::vector<unsigned char>(kBlock, 0));
  }

  Testing::TempDir m_dir;
  std::string m_path;
  std::unique_ptr<Testing::FileDisk> m_disk;
};

TEST_F(ReiserJournal, CleanJournalGivesNoDiskAndNoBlocks) {
  auto p = Open();
  std::unique_ptr<JournalReplayDisk> replay(p->VirtualJournalReplay());
  EXPECT_EQ(replay, nullptr);
  EXPECT_TRUE(Journaled(*p).empty());
  EXPECT_EQ(p->Stage(), resizer::ReiserFSProcessor::kJournalRecovered);
  EXPECT_EQ(p->MaxTransaction(), 1024u);
}

TEST_F(ReiserJournal, FullScanReplaysTheNewestCopyOfEachBlock) {
  Journal j(m_path, 8192);
  j.Header(0, 0, 0);  // last-flushed id 0: the whole journal is scanned
  j.Write({0, 10, 10, {9000, 9001}, 0xA0});
  j.Write({4, 11, 10, {9000}, 0xC0});
  auto p = Open();
  EXPECT_EQ(Journaled(*p), (std::vector<unsigned long long>{9000, 9001}));
  EXPECT_EQ(FirstByteOf(*p, 9000), 0xC0);
  EXPECT_EQ(FirstByteOf(*p, 9001), 0xA1);
  EXPECT_EQ(p->NextMountId(), 11u);
  EXPECT_EQ(p->LastReplayedId(), 11u);

  // The replay disk reads the same, in sectors of the whole disk.
  std::unique_ptr<JournalReplayDisk> replay(p->VirtualJournalReplay());
  ASSERT_NE(replay, nullptr);
  std::vector<unsigned char> sector(512);
  ASSERT_TRUE(replay->IoOp(Fdisk::DiskOpRead, 9000ull * 8 + 3, sector.data(), 1).IsSuccess());
  EXPECT_EQ(sector[0], 0xC0);
  ASSERT_TRUE(replay->IoOp(Fdisk::DiskOpRead, 9002ull * 8, sector.data(), 1).IsSuccess());
  EXPECT_EQ(sector, std::vector<unsigned char>(512, 0));
  // The processor keeps its own table after handing out the disk.
  EXPECT_EQ(Journaled(*p).size(), 2u);
}

TEST_F(ReiserJournal, ScanIgnoresEarlyMountsAndStopsAtABrokenCommit) {
  {
    Journal j(m_path, 8192);
    j.Header(0, 0, 0);
    j.Write({0, 10, 5, {9000}, 0xA0});  // mount ids below 9 are never replayed
    EXPECT_TRUE(Journaled(*Open()).empty());
  }
  {
    Journal j(m_path, 8192);
    j.Write({0, 10, 10, {9000}, 0xA0, 99});  // commit of another transaction
    j.Write({3, 12, 10, {9001}, 0xB0});      // newer than the broken one
    EXPECT_TRUE(Journaled(*Open()).empty());
  }
}

TEST_F(ReiserJournal, HeaderStartAndAWrappingTransaction) {
  Journal j(m_path, 8192);
  j.Header(20, 8190, 10);
  j.Write({8190, 21, 10, {9000, 9001, 9002}, 0xD0});
  j.Write({3, 22, 10, {9003}, 0xE0});  // right after the wrapped commit at 2
  j.Write({6, 20, 10, {9004}, 0xF0});  // already flushed: not reached
  auto p = Open();
  EXPECT_EQ(Journaled(*p), (std::vector<unsigned long long>{9000, 9001, 9002, 9003}));
  const auto& table = p->JournalTable();
  EXPECT_EQ(table.GetWhere(0), kJournalFirst + 8191);
  EXPECT_EQ(table.GetWhere(1), kJournalFirst + 0);
  EXPECT_EQ(table.GetWhere(2), kJournalFirst + 1);
  EXPECT_EQ(FirstByteOf(*p, 9002), 0xD2);
  EXPECT_EQ(FirstByteOf(*p, 9003), 0xE0);
}

TEST_F(ReiserJournal, HomeNumbersBeyondTheDescriptorComeFromTheCommit) {
  Journal j(m_path, 8192);
  j.Header(0, 0, 0);
  std::vector<unsigned long long> homes;
  for (unsigned long long b = 9000; b < 9020; ++b) homes.push_back(b);
  homes.resize(1020, 0);
  for (unsigned int i = 0; i < 1020; ++i) homes[i] = 9000 + i;
  j.Write({0, 10, 10, homes, 0});
  auto p = Open();
  const auto listed = Journaled(*p);
  ASSERT_EQ(listed.size(), 1020u);
  EXPECT_EQ(listed.back(), 10019u);
  EXPECT_EQ(p->JournalTable().GetWhere(1019), kJournalFirst + 1020);
}

TEST_F(ReiserJournal, HomeInsideTheJournalOrPastTheEndStopsTheImaging) {
  for (unsigned long long home : {kJournalFirst + 8192, kJournalFirst, 16384ull}) {
    Journal j(m_path, 8192);
    j.Header(0, 0, 0);
    j.Write({0, 10, 10, {9000, home}, 0});
    auto p = Open();
    EXPECT_EQ(CodeOf([&] { Journaled(*p); }), 0x7001Eu) << home;
  }
}

// A transaction is bounded by what its descriptor and commit can name and
// by the journal: a longer one is damage and is not replayed.
TEST_F(ReiserJournal, OverlongTransactionsAreNotTransactions) {
  {
    Journal j(m_path, 8192);
    j.Header(0, 0, 0, 4096);
    std::vector<unsigned long long> homes(2037);
    for (unsigned int i = 0; i < homes.size(); ++i) homes[i] = 9000 + i;
    j.Write({0, 10, 10, homes, 0});
    EXPECT_TRUE(Journaled(*Open()).empty());
  }
  ShrinkJournal(100);
  {
    Journal j(m_path, 100);
    j.Header(9, 10, 10);
    std::vector<unsigned long long> homes(99);
    for (unsigned int i = 0; i < homes.size(); ++i) homes[i] = 9000 + i;
    j.Write({10, 10, 10, homes, 0});
    EXPECT_TRUE(Journaled(*Open()).empty());
  }
}

// Replay runs end: ids must rise from one transaction to the next, and a
// run stops after one lap of the journal.
TEST_F(ReiserJournal, ReplayRunsEnd) {
  ShrinkJournal(100);
  {
    Journal j(m_path, 100);
    j.Header(9, 10, 10);
    j.Write({10, 10, 10, {9000}, 0x10});
    j.Write({13, 10, 10, {9001}, 0x20});  // the same id again
    EXPECT_EQ(Journaled(*Open()), (std::vector<unsigned long long>{9000}));
  }
  {
    Journal j(m_path, 100);
    j.Header(9, 10, 10);
    std::vector<unsigned long long> homes(97);
    for (unsigned int i = 0; i < homes.size(); ++i) homes[i] = 9100 + i;
    j.Write({10, 10, 10, homes, 0x10});  // commit at 8, next at 9
    // A ring that skips the start: the next transactions lie over the first.
    j.Write({9, 11, 10, {9001}, 0, -1, false});  // logs offset 10, commits at 11
    j.Write({12, 12, 10, {9002}, 0x30});
    const auto listed = Journaled(*Open());
    EXPECT_EQ(listed.size(), 98u);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), 9002ull), 0);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), 9001ull), 1);
  }
}

TEST_F(ReiserJournal, JournalsTooShortForATransactionHoldNone) {
  for (unsigned int size : {0u, 1u}) {
    SetUp();
    ShrinkJournal(size);
    auto p = Open();
    EXPECT_EQ(p->FirstDataBlock(), kJournalFirst + size + 1);
    EXPECT_TRUE(Journaled(*p).empty()) << size;
  }
}

TEST_F(ReiserJournal, ReplayedSuperblockIsCheckedAndTaken) {
  ReiserTest::ImageBlocks blocks{m_path, kBlock};
  std::vector<unsigned char> sb = blocks.Get(16);
  Put32(sb, 0x08, 8300);   // root
  Put32(sb, 0x04, 8000);   // free
  std::memcpy(sb.data() + 0x64, "journaled", 9);
  Journal j(m_path, 8192);
  j.Header(0, 0, 0);
  j.Write({0, 10, 10, {16}, 0});
  blocks.Put(kJournalFirst + 1, sb);
  {
    auto p = Open();
    const unsigned long long rootOnDisk = p->RootBlock();
    EXPECT_EQ(Journaled(*p), (std::vector<unsigned long long>{16}));
    EXPECT_NE(rootOnDisk, 8300u);
    EXPECT_EQ(p->RootBlock(), 8300u);
    EXPECT_EQ(p->FreeBlockCount(), 8000u);
  }
  Put32(sb, 0x00, 16000);  // a copy of another geometry
  blocks.Put(kJournalFirst + 1, sb);
  {
    auto p = Open();
    EXPECT_EQ(CodeOf([&] { Journaled(*p); }), 0x7001Eu);
  }
  // Under the non-standard journal's magic the copy must name the same
  // format and a journal on this volume.
  sb = blocks.Get(16);
  std::memcpy(sb.data() + 0x34, "ReIsEr3Fs", 9);
  Put32(sb, 0x08, 8300);
  blocks.Put(kJournalFirst + 1, sb);
  {
    auto p = Open();
    EXPECT_EQ(Journaled(*p), (std::vector<unsigned long long>{16}));
    EXPECT_EQ(p->RootBlock(), 8300u);
  }
  for (const auto& [offset, value] : {std::pair{0x48u, 0u}, std::pair{0x10u, 0x803u}}) {
    std::vector<unsigned char> copy = sb;
    if (offset == 0x48)
      ReiserTest::Put16(copy, offset, value);
    else
      Put32(copy, offset, value);
    blocks.Put(kJournalFirst + 1, copy);
    auto p = Open();
    EXPECT_EQ(CodeOf([&] { Journaled(*p); }), 0x7001Eu) << offset;
  }
}

// A short journal: a copy under either magic of format 3.6 is taken, one
// naming format 3.5 or a journal device is not this volume's.
TEST_F(ReiserJournal, ReplayedSuperblockOfAShortJournalKeepsItsMagic) {
  m_path = ReiserTest::MakeImage(m_dir, "short.img", 64, "-b 4096 -s 1025");
  ReiserTest::ImageBlocks blocks{m_path, kBlock};
  std::vector<unsigned char> sb = blocks.Get(16);
  Put32(sb, 0x04, 8000);
  Journal j(m_path, 1024);
  j.Header(0, 0, 0);
  j.Write({0, 10, 10, {16}, 0});
  blocks.Put(kJournalFirst + 1, sb);
  {
    auto p = Open();
    EXPECT_EQ(p->JournalSize(), 1024u);
    EXPECT_EQ(Journaled(*p), (std::vector<unsigned long long>{16}));
    EXPECT_EQ(p->FreeBlockCount(), 8000u);
  }
  struct Row {
    const char* what;
    const char* magic;
    unsigned int device;
    unsigned int version;
    unsigned int code;
  } rows[] = {{"plain magic", "ReIsEr2Fs", 0, 2, 0},
              {"journal device", "ReIsEr3Fs", 0x803, 2, 0x7001E},
              {"format 3.5", "ReIsEr3Fs", 0, 0, 0x7001E}};
  for (const Row& r : rows) {
    std::vector<unsigned char> copy = sb;
    std::memcpy(copy.data() + 0x34, r.magic, 9);
    Put32(copy, 0x10, r.device);
    ReiserTest::Put16(copy, 0x48, r.version);
    blocks.Put(kJournalFirst + 1, copy);
    auto p = Open();
    EXPECT_EQ(CodeOf([&] { Journaled(*p); }), r.code) << r.what;
  }
}

}  // namespace
