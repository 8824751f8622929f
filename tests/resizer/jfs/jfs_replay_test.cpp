// The log replay over records the test writes into a log that Format made:
// the newest image of a byte range wins, uncommitted transactions are
// skipped, freed inodes stop older records, and the maps are rebuilt from
// the newest decisions.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "common/endian.h"
#include "resizer/jfs/fs_jfs.h"
#include "resizer/jfs/fs_jfs_log.h"
#include "tests/resizer/jfs/jfs_fixture.h"
#include "tests/resizer/jfs/jfs_log_writer.h"

namespace jfs_replay_test {

using JfsTest::Put16;
using JfsTest::Put32;
using JfsTest::Quote;
using LogProcessor = resizer::JFSProcessor::LogProcessor;

// Free data blocks of the 16 MiB volume the tests use (4 KiB blocks).
constexpr unsigned long long kDtreePage = 100, kXtreePage = 101, kBlockE = 102, kBlockF = 103, kDataPage = 104;

using JfsTest::LogWriter;
using JfsTest::Segment;

std::vector<unsigned char> Filled(std::size_t n, unsigned char value) { return std::vector<unsigned char>(n, value); }

// A 16 MiB volume that Format made, as a template for each case.
class JfsReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    m_template = m_dir.Join("template.img");
    Testing::Capture("truncate -s 16M " + Quote(m_template));
    auto disk = JfsTest::OpenDisk(m_template);
    auto p = std::make_unique<resizer::JFSProcessor>();
    p->SetPlacement(disk.get(), 0, 0, (16ull << 20) / 512, nullptr, nullptr, nullptr, nullptr);
    FormatParameters format;
    p->CalculateParameters(format, nullptr);
    p->Format();
    m_log = p->LogAddress();
  }
  std::string Fresh(const std::string& name) {
    const std::string path = m_dir.Join(name);
    Testing::Capture("cp " + Quote(m_template) + " " + Quote(path));
    return path;
  }
  // Block b's persistent bit in dmap 0.
  static bool Allocated(const JfsTest::Image& image, unsigned long long b) {
    const std::vector<unsigned char> dmap = image.Block(16 + resizer::jfs::DmapPage(0));
    return resizer::jfs::MapWordItem(Common::LoadLE32(dmap.data() + 3072 + 4 * (b / 32)), b % 32);
  }
  // `bytes` of block `block` as a virtual replay's reads see them.
  static std::vector<unsigned char> VirtualRead(resizer::JFSProcessor& p, unsigned long long block) {
    resizer::AlignedBuffer buffer;
    buffer.Allocate(4096, 4096);
    p.ReadExtent(block, 1, buffer.Data());
    return std::vector<unsigned char>(buffer.Data(), buffer.Data() + 4096);
  }

  // The full reading's virtual replay, or the real one; what it throws.
  static std::string Replay(resizer::JFSProcessor& p, bool virtualReplay) {
    FormatParameters format;
    return JfsTest::InternalTextOf([&] {
      if (virtualReplay)
        p.ReadControlStructures(0, nullptr);
      else
        p.FixAfterRestore(format);
    });
  }
  // A page as the replay left it: through the overlay, or on the volume.
  static std::vector<unsigned char> Page(resizer::JFSProcessor& p, const JfsTest::Image& image,
                                         unsigned long long block, bool virtualReplay) {
    return virtualReplay ? VirtualRead(p, block) : image.Block(block);
  }

  Testing::TempDir m_dir;
  std::string m_template;
  unsigned long long m_log = 0;
};

TEST_F(JfsReplay, LogEndOfAFormattedLogAndTornPages) {
  const std::string path = Fresh("end.img");
  auto disk = JfsTest::OpenDisk(path);
  auto p = JfsTest::Open(disk.get());
  {
    LogProcessor replay(*p, false);
    EXPECT_EQ(replay.FindLogEnd(), 8236u);
  }
  // Page 3's trailer from another pass over the log: torn, so empty.
  const JfsTest::Image image{path};
  std::vector<unsigned char> page = image.Block(m_log + 3);
  Put16(page, 6, 100);
  Put32(page, 4088, 77);
  image.PutBlock(m_log + 3, page);
  LogProcessor replay(*p, false);
  unsigned int end = 0;
  std::int32_t sequence = 0;
  const unsigned long long cached = replay.CachedPages();
  replay.FixLogPage(3, end, sequence);
  EXPECT_EQ(end, 8u);
  EXPECT_EQ(sequence, 0) << "the smaller of the two";
  EXPECT_EQ(replay.CachedPages(), cached + 1) << "the repaired page is kept";
}

TEST_F(JfsReplay, NewestImageWinsAndUncommittedRecordsAreSkipped) {
  for (const bool virtualReplay : {true, false}) {
    SCOPED_TRACE(virtualReplay ? "virtual" : "real");
    const std::string path = Fresh("newest.img");
    const JfsTest::Image image{path};
    LogWriter log(image, m_log);
    // Dtree slot 5 written twice, by two transactions.
    log.Append(1, 0, 0x0800, LogWriter::Segments({{5, Filled(32, 0xA1)}}, 32), 16, 2, 0x0004, 5, kDtreePage, 1);
    log.Commit(1);
    log.Append(2, 0, 0x0800, LogWriter::Segments({{5, Filled(32, 0xB2)}, {6, Filled(32, 0xB3)}}, 32), 16, 2, 0x0004,
               5, kDtreePage, 1);
    log.Commit(2);
    // An xtree page: the newer record from slot 8, the older from slot 5.
    std::vector<unsigned char> older(5 * 16, 0), newer(2 * 16, 0);
    for (unsigned int i = 0; i < 5; ++i) {
      older[16 * i] = 0x03;  // new and extended: a replay clears them
      older[16 * i + 1] = static_cast<unsigned char>(0x50 + i);
    }
    for (unsigned int i = 0; i < 2; ++i) newer[16 * i + 1] = static_cast<unsigned char>(0x80 + i);
    log.Append(3, 0, 0x0800, LogWriter::Segments({{5, older}}, 16), 16, 2, 0x0002, 4, kXtreePage, 1);
    log.Commit(3);
    log.Append(4, 0, 0x0800, LogWriter::Segments({{8, newer}}, 16), 16, 2, 0x0002, 4, kXtreePage, 1);
    log.Commit(4);
    // A whole data page: a record of more than 4 KiB, over two log pages.
    std::vector<unsigned char> whole(4096);
    for (unsigned int i = 0; i < whole.size(); ++i) whole[i] = static_cast<unsigned char>(i * 7 + 1);
    log.Append(8, 0, 0x0800, LogWriter::Segments({{0, whole}}, 16), 16, 2, 0x0080, 4, kDataPage, 1);
    log.Commit(8);
    // A block allocated, then freed by a newer transaction; another
    // allocated and written by a transaction that never committed.
    log.Append(5, 0, 0x0008, {}, 16, 2, 0x0010, 1, kBlockE, 1);
    log.Commit(5);
    log.Append(6, 0, 0x0008, {}, 16, 2, 0x0001, 1, kBlockE, 1);
    log.Commit(6);
    const unsigned int first = log.Append(7, 0, 0x0008, {}, 16, 2, 0x0010, 1, kBlockF, 1);
    log.Append(7, first, 0x0800, LogWriter::Segments({{9, Filled(32, 0xC7)}}, 32), 16, 2, 0x0004, 5, kDtreePage, 1);
    log.Finish();

    const std::vector<unsigned char> before = image.Get(0, 16 << 20);
    auto disk = JfsTest::OpenDisk(path);
    auto p = JfsTest::Open(disk.get());
    ASSERT_EQ(Replay(*p, virtualReplay), "");
    EXPECT_EQ(p->ReplayedLogEnd(), log.Position());
    const std::vector<unsigned char> dtree = Page(*p, image, kDtreePage, virtualReplay);
    const std::vector<unsigned char> xtree = Page(*p, image, kXtreePage, virtualReplay);
    EXPECT_EQ(std::vector<unsigned char>(dtree.begin() + 160, dtree.begin() + 224), [] {
      std::vector<unsigned char> v = Filled(32, 0xB2);
      v.resize(64, 0xB3);
      return v;
    }()) << "slots 5 and 6 from the newer transaction";
    EXPECT_EQ(dtree[9 * 32], 0) << "the uncommitted record left slot 9";
    EXPECT_EQ(Page(*p, image, kDataPage, virtualReplay), whole);
    for (unsigned int s = 5; s < 10; ++s) {
      EXPECT_EQ(xtree[16 * s + 1], s < 8 ? 0x50 + (s - 5) : 0x80 + (s - 8)) << "xtree slot " << s;
      EXPECT_EQ(xtree[16 * s], 0) << "xtree slot " << s;
    }
    if (virtualReplay) {
      EXPECT_EQ(p->GetSectorsWritten(), 0u);
      EXPECT_EQ(image.Get(0, 16 << 20), before) << "nothing written";
      continue;
    }
    EXPECT_FALSE(Allocated(image, kBlockE)) << "the newer free decides";
    EXPECT_FALSE(Allocated(image, kBlockF)) << "no commit, no allocation";
    EXPECT_TRUE(Allocated(image, 0)) << "the fixed metadata stays";
    // Clean and replayed.
    EXPECT_EQ(Common::LoadLE32(image.Get(0x8000, 64).data() + 40), 0u);
    EXPECT_EQ(Common::LoadLE32(image.Get(0xF000, 64).data() + 40), 0u);
    const std::vector<unsigned char> super = image.Block(m_log + 1);
    EXPECT_EQ(Common::LoadLE32(super.data() + 28), 1u);
    EXPECT_EQ(Common::LoadLE32(super.data() + 32), log.Position());
  }
}

// A new directory root: its slots from the record, its free list rebuilt
// from its slot table, by both replays alike.
TEST_F(JfsReplay, ANewDtreeRootGetsItsFreeListRebuilt) {
  for (const bool virtualReplay : {true, false}) {
    SCOPED_TRACE(virtualReplay ? "virtual" : "real");
    const std::string path = Fresh("root.img");
    const JfsTest::Image image{path};
    auto disk = JfsTest::OpenDisk(path);
    const unsigned long long extent = JfsTest::Open(disk.get())->FirstAfterMetadata();
    // Slot 0 (the header): one entry, in slot 3; slot 3 names inode 2 "a".
    std::vector<unsigned char> slots(4 * 32, 0);
    slots[16] = 0x83;
    slots[17] = 1;
    slots[18] = 0;     // stale counts, rebuilt
    slots[19] = 0xFF;
    Put32(slots, 20, 2);
    slots[24] = 3;
    Put32(slots, 3 * 32, 2);
    slots[3 * 32 + 4] = 0xFF;
    slots[3 * 32 + 5] = 1;
    slots[3 * 32 + 6] = 'a';
    // Two new roots in one inode page, of inodes 2 and 5, each rebuilt.
    LogWriter log(image, m_log);
    log.Append(1, 0, 0x0800, LogWriter::Segments({{0, slots}}, 32), 16, 2, 0x0114, 5, extent, 1);
    log.Commit(1);
    log.Append(2, 0, 0x0800, LogWriter::Segments({{0, slots}}, 32), 16, 5, 0x0114, 5, extent, 1);
    log.Commit(2);
    log.Finish();
    auto p = JfsTest::Open(disk.get());
    ASSERT_EQ(Replay(*p, virtualReplay), "");
    const std::vector<unsigned char> page = Page(*p, image, extent, virtualReplay);
    for (const unsigned int inode : {2u, 5u}) {
      const unsigned char* root = page.data() + inode * 512 + 224;
      EXPECT_EQ(root[17], 1) << inode;
      EXPECT_EQ(root[19], 1) << "the first free slot of " << inode;
      EXPECT_EQ(root[18], 7) << "free slots of " << inode << ": all but the header and slot 3";
      const unsigned char chain[9] = {0, 2, 4, 0, 5, 6, 7, 8, 0xFF};
      for (unsigned int s = 1; s < 9; ++s) {
        if (s == 3) continue;
        EXPECT_EQ(root[32 * s], chain[s]) << "inode " << inode << " slot " << s;
      }
      EXPECT_EQ(root[3 * 32 + 6], 'a');
    }
  }
}

// A new dtree page whose later change lies above its first image: the free
// list is rebuilt once every record is in, the same in both replays.
TEST_F(JfsReplay, ANewDtreePageIsRebuiltAfterItsNewerChanges) {
  std::vector<std::vector<unsigned char>> pages;
  for (const bool virtualReplay : {true, false}) {
    SCOPED_TRACE(virtualReplay ? "virtual" : "real");
    const std::string path = Fresh("page.img");
    const JfsTest::Image image{path};
    // Header, the slot table (slots 1 to 4) naming slot 5, and slot 5.
    std::vector<unsigned char> first(6 * 32, 0);
    first[16] = 0x02;
    first[17] = 1;
    first[19] = 0xFF;
    first[20] = 128;
    first[21] = 1;
    first[24] = 1;
    Put32(first, 28, static_cast<unsigned int>(kDtreePage));
    first[32] = 5;
    Put32(first, 5 * 32, 2);
    first[5 * 32 + 4] = 0xFF;
    first[5 * 32 + 5] = 1;
    first[5 * 32 + 6] = 'x';
    LogWriter log(image, m_log);
    log.Append(1, 0, 0x0800, LogWriter::Segments({{0, first}}, 32), 16, 2, 0x0104, 5, kDtreePage, 1);
    log.Commit(1);
    log.Append(2, 0, 0x0800, LogWriter::Segments({{20, Filled(32, 0xEE)}}, 32), 16, 2, 0x0004, 5, kDtreePage, 1);
    log.Commit(2);
    log.Finish();
    auto disk = JfsTest::OpenDisk(path);
    auto p = JfsTest::Open(disk.get());
    ASSERT_EQ(Replay(*p, virtualReplay), "");
    pages.push_back(Page(*p, image, kDtreePage, virtualReplay));
    const std::vector<unsigned char>& page = pages.back();
    EXPECT_EQ(page[19], 6) << "the first free slot";
    EXPECT_EQ(page[18], 122);
    EXPECT_EQ(page[20 * 32], 21) << "slot 20 is chained";
    EXPECT_EQ(page[20 * 32 + 2], 0xEE) << "the newer bytes stay";
  }
  EXPECT_EQ(pages[0], pages[1]);
}

// The kernel's sync address may fall inside a transaction that commits
// after it (its first record, a new directory's root, older than the sync
// point), or after all records of one: such a transaction's older records
// are replayed too, followed down its back chain (its commit names its last
// record); a transaction wholly before the sync point is not. Alike when
// the sync point names itself (address 0).
TEST_F(JfsReplay, ATransactionThatStraddlesTheSyncPointIsReplayedWhole) {
  for (const bool selfSync : {false, true}) {
    for (const bool virtualReplay : {true, false}) {
      SCOPED_TRACE(std::string(virtualReplay ? "virtual" : "real") + (selfSync ? ", sync point 0" : ""));
      const std::string path = Fresh("straddle.img");
      const JfsTest::Image image{path};
      LogWriter log(image, m_log);
      const unsigned int older =
          log.Append(8, 0, 0x0800, LogWriter::Segments({{8, Filled(32, 0x88)}}, 32), 16, 2, 0x0004, 5, kDtreePage, 1);
      log.Append(8, older, 0x8000, {});
      std::vector<unsigned char> a = Filled(32, 0xA5);
      a.resize(64, 0xA6);
      const unsigned int first =
          log.Append(9, 0, 0x0800, LogWriter::Segments({{5, a}}, 32), 16, 2, 0x0004, 5, kDtreePage, 1);
      const unsigned int whole =
          log.Append(12, 0, 0x0800, LogWriter::Segments({{10, Filled(32, 0xCA)}}, 32), 16, 2, 0x0004, 5, kDtreePage, 1);
      log.Append(10, 0, 0x0800, LogWriter::Segments({{9, Filled(32, 0x99)}}, 32), 16, 2, 0x0004, 5, kDtreePage, 1);
      const unsigned int second = log.Append(9, first, 0x0800, LogWriter::Segments({{7, Filled(32, 0xA7)}}, 32), 16,
                                             2, 0x0004, 5, kDtreePage, 1);
      log.Append(0, 0, 0x4000, {}, selfSync ? 0 : second);
      log.Append(9, second, 0x8000, {});
      log.Append(12, whole, 0x8000, {});
      log.Append(11, 0, 0x0800, LogWriter::Segments({{6, Filled(32, 0xB6)}}, 32), 16, 2, 0x0004, 5, kDtreePage, 1);
      log.Commit(11);
      log.Finish();

      auto disk = JfsTest::OpenDisk(path);
      auto p = JfsTest::Open(disk.get());
      ASSERT_EQ(Replay(*p, virtualReplay), "");
      const std::vector<unsigned char> dtree = Page(*p, image, kDtreePage, virtualReplay);
      EXPECT_EQ(dtree[5 * 32], 0xA5) << "the straddling transaction's first record is replayed";
      EXPECT_EQ(dtree[6 * 32], 0xB6) << "under the newer transaction's image";
      EXPECT_EQ(dtree[7 * 32], 0xA7);
      EXPECT_EQ(dtree[10 * 32], 0xCA) << "a transaction whose records all precede the sync point, its commit after";
      EXPECT_EQ(dtree[8 * 32], 0) << "a transaction before the sync point is home already";
      EXPECT_EQ(dtree[9 * 32], 0) << "an uncommitted one is never replayed";
    }
  }
}

// The kernel writes a sync point right after a record when the log asks
// for one, and the address it then hands the transaction for that record
// is the sync point's: the transaction's commit names the sync point as its
// last record. When the newest sync point names that commit, the walk
// follows the chain onto the sync point and must step over it to the
// record. (A kernel log stopped while mounted held this; the replay
// refused it as an invalid record.)
TEST_F(JfsReplay, ASyncPointInATransactionsBackChainIsSteppedOver) {
  for (const bool virtualReplay : {true, false}) {
    SCOPED_TRACE(virtualReplay ? "virtual" : "real");
    const std::string path = Fresh("chain.img");
    const JfsTest::Image image{path};
    LogWriter log(image, m_log);
    const unsigned int record =
        log.Append(7, 0, 0x0800, LogWriter::Segments({{4, Filled(32, 0x74)}}, 32), 16, 2, 0x0004, 5, kDtreePage, 1);
    const unsigned int sync = log.Append(0, 0, 0x4000, {}, record);
    const unsigned int commit = log.Append(7, sync, 0x8000, {});
    log.Append(8, 0, 0x0800, LogWriter::Segments({{6, Filled(32, 0x86)}}, 32), 16, 2, 0x0004, 5, kDtreePage, 1);
    log.Commit(8);
    log.Append(0, 0, 0x4000, {}, commit);
    log.Finish();

    auto disk = JfsTest::OpenDisk(path);
    auto p = JfsTest::Open(disk.get());
    ASSERT_EQ(Replay(*p, virtualReplay), "");
    const std::vector<unsigned char> dtree = Page(*p, image, kDtreePage, virtualReplay);
    EXPECT_EQ(dtree[4 * 32], 0x74) << "the record behind the sync point";
    EXPECT_EQ(dtree[6 * 32], 0x86);
  }
}

// 1 KiB blocks: two directory pages of one block each, next to each other,
// share a stretch of 4 KiB, and each page's cache slot holds its
// neighbour's block too. Each keeps its own after-image and the block
// after them stays as it was; a record that writes past its page's own
// length is refused before anything is written.
TEST_F(JfsReplay, TwoSmallDirectoryPagesInOneStretchOfFourKibKeepTheirOwnBytes) {
  const std::string path = m_dir.Join("small.img");
  Testing::Capture("truncate -s 32M " + Quote(path));
  unsigned long long logBlock = 0, first = 0;
  {
    auto disk = JfsTest::OpenDisk(path);
    auto p = std::make_unique<resizer::JFSProcessor>();
    p->SetPlacement(disk.get(), 0, 0, (32ull << 20) / 512, nullptr, nullptr, nullptr, nullptr);
    FormatParameters format;
    format.BlockSize = 2;
    p->CalculateParameters(format, nullptr);
    p->Format();
    logBlock = p->LogAddress();
    first = p->DataStart() + 400;
  }
  const JfsTest::Image image{path};
  // Blocks a, a + 1 and the two after them hold marks of their own.
  for (unsigned int k = 0; k < 4; ++k) image.Put((first + k) * 1024, Filled(1024, static_cast<unsigned char>(0x10 + k)));
  const std::string pristine = m_dir.Join("pristine.img");
  Testing::Capture("cp " + Quote(path) + " " + Quote(pristine));

  for (const bool virtualReplay : {true, false}) {
    SCOPED_TRACE(virtualReplay ? "virtual" : "real");
    Testing::Capture("cp " + Quote(pristine) + " " + Quote(path));
    LogWriter log(image, logBlock, 1024);
    // The newer record names the later page: its slot is the later one.
    log.Append(1, 0, 0x0800, LogWriter::Segments({{3, Filled(32, 0xA3)}}, 32), 16, 2, 0x0004, 5, first, 1);
    log.Commit(1);
    log.Append(2, 0, 0x0800, LogWriter::Segments({{5, Filled(32, 0xB5)}}, 32), 16, 2, 0x0004, 5, first + 1, 1);
    log.Commit(2);
    log.Finish();
    auto disk = JfsTest::OpenDisk(path);
    auto p = JfsTest::Open(disk.get());
    ASSERT_EQ(Replay(*p, virtualReplay), "");
    std::vector<unsigned char> blocks(4096);
    if (virtualReplay) {
      resizer::AlignedBuffer buffer;
      buffer.Allocate(4096, 4096);
      p->ReadExtent(first, 4, buffer.Data());
      blocks.assign(buffer.Data(), buffer.Data() + 4096);
    } else {
      blocks = image.Get(first * 1024, 4096);
    }
    for (unsigned int k = 0; k < 4; ++k) {
      std::vector<unsigned char> expected = Filled(1024, static_cast<unsigned char>(0x10 + k));
      if (k == 0) std::fill(expected.begin() + 3 * 32, expected.begin() + 4 * 32, 0xA3);
      if (k == 1) std::fill(expected.begin() + 5 * 32, expected.begin() + 6 * 32, 0xB5);
      EXPECT_EQ(std::vector<unsigned char>(blocks.begin() + k * 1024, blocks.begin() + (k + 1) * 1024), expected)
          << "block " << k;
    }
  }

  // Slot 40 of a one-block page lies in the next block.
  Testing::Capture("cp " + Quote(pristine) + " " + Quote(path));
  LogWriter log(image, logBlock, 1024);
  log.Append(1, 0, 0x0800, LogWriter::Segments({{40, Filled(32, 0xC8)}}, 32), 16, 2, 0x0004, 5, first, 1);
  log.Commit(1);
  log.Finish();
  const std::vector<unsigned char> before = image.Get(0, 32 << 20);
  auto disk = JfsTest::OpenDisk(path);
  auto p = JfsTest::Open(disk.get());
  EXPECT_EQ(Replay(*p, false), "Internal error: Log replay: invalid log record");
  EXPECT_EQ(image.Get(0, 32 << 20), before) << "nothing written";
}

TEST_F(JfsReplay, AFreedInodeStopsItsOlderRecords) {
  const std::string path = Fresh("freed.img");
  const JfsTest::Image image{path};
  LogWriter log(image, m_log);
  const unsigned int n = 40;
  // Older: an xtree page of inode 40.
  log.Append(1, 0, 0x0800, LogWriter::Segments({{2, Filled(16, 0x11)}}, 16), 16, n, 0x0002, 4, kXtreePage, 1);
  log.Commit(1);
  // Newer: inode 40's image, unused, in the second record of its
  // transaction.
  const unsigned int first = log.Append(2, 0, 0x0008, {}, 16, n, 0x0010, 1, kBlockE, 1);
  std::vector<unsigned char> base(128, 0);
  Put32(base, 4, 16);
  Put32(base, 8, n);
  log.Append(2, first, 0x0800, LogWriter::Segments({{4, base}}, 128), 1, 16, 0x0001, 7, kDtreePage, 1);
  log.Commit(2);
  log.Finish();

  auto disk = JfsTest::OpenDisk(path);
  auto p = JfsTest::Open(disk.get());
  LogProcessor replay(*p, false);
  ASSERT_EQ(JfsTest::InternalTextOf([&] { replay.ReplayLog(); }), "");
  EXPECT_EQ(replay.FreedInodes().count(n), 1u);
  EXPECT_EQ(image.Block(kXtreePage)[2 * 16], 0) << "the older record of the freed inode is skipped";
  EXPECT_EQ(image.Block(kDtreePage)[512 + 8], n) << "the inode image itself is applied";
}

TEST_F(JfsReplay, AnIagWhoseExtentsAllGoJoinsTheFreeList) {
  const std::string path = Fresh("iag.img");
  const JfsTest::Image image{path};
  LogWriter log(image, m_log);
  // The fileset's only inode extent goes.
  auto disk = JfsTest::OpenDisk(path);
  auto probe = JfsTest::Open(disk.get());
  const unsigned long long first = probe->FirstAfterMetadata();
  const unsigned long long map = (first * 4096 + 16384) / 4096;
  log.Append(1, 0, 0x0040, {}, 16, 0, 0, 0, first, 4);
  log.Commit(1);
  log.Finish();
  auto p = JfsTest::Open(disk.get());
  FormatParameters format;
  ASSERT_EQ(JfsTest::InternalTextOf([&] { p->FixAfterRestore(format); }), "");
  const std::vector<unsigned char> control = image.Block(map), iag = image.Block(map + 1);
  EXPECT_EQ(Common::LoadLE32(control.data()), 0u) << "IAG 0 heads the free-IAG list";
  EXPECT_EQ(Common::LoadLE32(control.data() + 8), 0u) << "no backed inodes";
  for (unsigned int link = 12; link <= 28; link += 4) EXPECT_EQ(Common::LoadLE32(iag.data() + link), 0xFFFFFFFFu);
  EXPECT_EQ(Common::LoadLE32(iag.data() + 68), 128u);
  EXPECT_EQ(Common::LoadLE32(iag.data() + 3072), 0u) << "the slot's descriptor is cleared";
  EXPECT_FALSE(Allocated(image, first)) << "the extent is freed";
}

TEST_F(JfsReplay, MountedWithErrorsRebuildsNoMap) {
  const std::string path = Fresh("errors.img");
  const JfsTest::Image image{path};
  LogWriter log(image, m_log);
  const unsigned int first =
      log.Append(1, 0, 0x0800, LogWriter::Segments({{3, Filled(32, 0xD4)}}, 32), 16, 2, 0x0004, 5, kDtreePage, 1);
  log.Append(1, first, 0x0008, {}, 16, 2, 0x0010, 1, kBlockE, 1);
  log.Commit(1);
  log.Finish(3);
  auto disk = JfsTest::OpenDisk(path);
  auto p = JfsTest::Open(disk.get());
  const unsigned long long map = p->FirstAfterMetadata() * 4096 + 16384;
  const std::vector<unsigned char> bmap = image.Get(0x10000, 4096), imap = image.Get(map, 8192);
  FormatParameters format;
  ASSERT_EQ(JfsTest::InternalTextOf([&] { p->FixAfterRestore(format); }), "");
  EXPECT_EQ(image.Block(kDtreePage)[3 * 32], 0xD4) << "the page is replayed";
  EXPECT_TRUE(Allocated(image, kBlockE)) << "and its dmap written";
  EXPECT_EQ(image.Get(0x10000, 4096), bmap) << "the block map's control page is not rebuilt";
  EXPECT_EQ(image.Get(map, 8192), imap) << "nor the inode map";
  EXPECT_EQ(Common::LoadLE32(image.Get(0x8000, 64).data() + 40), 3u) << "the superblock keeps its state";
  EXPECT_EQ(Common::LoadLE32(image.Block(m_log + 1).data() + 28), 0u) << "so does the log";
}

TEST_F(JfsReplay, DamageIsRefusedBeforeAnyWrite) {
  struct Row {
    const char* what;
    void (*damage)(const JfsTest::Image&, unsigned long long log);
    const char* text;
  } rows[] = {
      {"a block map that calls every group free",
       [](const JfsTest::Image& im, unsigned long long log) {
         LogWriter(im, log).Finish();
         std::vector<unsigned char> d = im.Block(16 + resizer::jfs::DmapPage(0));
         std::memset(d.data() + 3072, 0, 1024);
         im.PutBlock(16 + resizer::jfs::DmapPage(0), d);
       },
       "Internal error: Log replay: corrupt block map"},
      {"a record longer than 8192 bytes",
       [](const JfsTest::Image& im, unsigned long long log) {
         LogWriter w(im, log);
         w.Append(1, 0, 0x8000, {});
         w.Finish();
         std::vector<unsigned char> page = im.Block(log + 2);
         Put16(page, 8236 - 8192 + 10, 8196);
         im.PutBlock(log + 2, page);
       },
       "Internal error: Log replay: invalid log record"},
      {"a record of an unknown type",
       [](const JfsTest::Image& im, unsigned long long log) {
         LogWriter w(im, log);
         w.Append(1, 0, 0x0100, {});
         w.Finish();
       },
       "Internal error: Log replay: invalid log record"},
      {"an update of two extents where one is expected",
       [](const JfsTest::Image& im, unsigned long long log) {
         LogWriter w(im, log);
         w.Append(1, 0, 0x0008, {}, 16, 2, 0x0010, 2, kBlockE, 1);
         w.Commit(1);
         w.Finish();
       },
       "Internal error: Log replay: incorrect nxd"},
      {"an end outside the record area",
       [](const JfsTest::Image& im, unsigned long long log) {
         LogWriter w(im, log);
         w.Finish();
         std::vector<unsigned char> page = im.Block(log + 2);
         Put16(page, 6, 4);
         Put16(page, 4094, 4);
         im.PutBlock(log + 2, page);
       },
       "code 458782"},
  };
  for (const Row& row : rows) {
    const std::string path = Fresh("damaged.img");
    const JfsTest::Image image{path};
    row.damage(image, m_log);
    const std::vector<unsigned char> before = image.Get(0, 16 << 20);
    auto disk = JfsTest::OpenDisk(path);
    auto p = JfsTest::Open(disk.get());
    FormatParameters format;
    EXPECT_EQ(JfsTest::InternalTextOf([&] { p->FixAfterRestore(format); }), row.text) << row.what;
    EXPECT_EQ(p->GetSectorsWritten(), 0u) << row.what;
    EXPECT_EQ(image.Get(0, 16 << 20), before) << row.what;
  }
}

}  // namespace

namespace jfs_replay_test {

// A replay over a log that holds nothing rebuilds the maps Format wrote,
// byte for byte: one level-0 page up to 2^23 blocks, a level-1 page above.
TEST(JfsReplayMaps, AnEmptyReplayRebuildsTheMapsFormatWrote) {
  struct Case {
    const char* name;
    unsigned long long blocks;  // aggregate blocks wanted, 512 bytes each
  } cases[] = {{"16 MiB", 0}, {"2^23 + 8 blocks", (1ull << 23) + 8}};
  Testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The total that gives the wanted aggregate: the log and fsck area on top.
    unsigned long long total = c.blocks == 0 ? (16ull << 20) / 512 : c.blocks + 34816 + 8 * 308;
    const std::string path = dir.Join("maps.img");
    Testing::Capture("rm -f " + Quote(path) + " && truncate -s " + std::to_string(total * 512) + " " + Quote(path));
    auto disk = JfsTest::OpenDisk(path);
    auto p = std::make_unique<resizer::JFSProcessor>();
    p->SetPlacement(disk.get(), 0, 0, total, nullptr, nullptr, nullptr, nullptr);
    FormatParameters format;
    format.BlockSize = c.blocks == 0 ? 0 : 1;
    p->CalculateParameters(format, nullptr);
    if (c.blocks != 0) {
      ASSERT_EQ(p->BlockCount(), c.blocks);
    }
    p->Format();
    const JfsTest::Image image{path};
    const unsigned long long bs = p->BlockSize();
    const unsigned long long mapBytes = p->FirstAfterMetadata() * bs - 24576 - 0x10000;
    const unsigned long long fileset = p->FirstAfterMetadata() * bs + 16384;
    const std::vector<unsigned char> bmap = image.Get(0x10000, mapBytes), imap = image.Get(fileset, 8192);
    // Mounted, the log not replayed; Format's sync point is its only record.
    std::vector<unsigned char> super = image.Get((p->LogAddress() * bs) + 4096, 4096);
    JfsTest::Put32(super, 28, 0);
    image.Put(p->LogAddress() * bs + 4096, super);
    for (unsigned long long at : {0x8000ull, 0xF000ull}) {
      std::vector<unsigned char> sb = image.Get(at, 4096);
      JfsTest::Put32(sb, 40, 1);
      image.Put(at, sb);
    }
    auto q = JfsTest::Open(disk.get());
    ASSERT_EQ(JfsTest::InternalTextOf([&] { q->FixAfterRestore(format); }), "");
    EXPECT_EQ(q->ReplayedLogEnd(), 8236u);
    EXPECT_TRUE(image.Get(0x10000, mapBytes) == bmap) << "the block map";
    EXPECT_TRUE(image.Get(fileset, 8192) == imap) << "the inode map";
    int status = 0;
    const std::string out = Testing::Capture("jfs_fsck -n " + Quote(path) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
  }
}

}  // namespace
