#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "resizer/aligned_buffer.h"
#include "resizer/bitmap.h"
#include "resizer/block_cache.h"
#include "resizer/block_copy.h"
#include "resizer/block_remap.h"
#include "resizer/errors.h"
#include "resizer/fs_processor.h"
#include "testing/fdisk_disks.h"
#include "testing/thrown_code.h"
#include "tests/resizer/error_text.h"

namespace block_tools_test {

using Bytes = std::vector<unsigned char>;
constexpr unsigned long long kNone = ~0ull;

using Testing::CodeOf;

using ResizerTest::TextOf;

// Sector-aligned, as processor I/O wants it.
struct Aligned {
  explicit Aligned(size_t n) { buffer.Allocate(n, 4096); }
  unsigned char* data() const { return buffer.Data(); }
  resizer::AlignedBuffer buffer;
};

// A processor that only places itself: blocks of `blockSectors` sectors.
class PlainProcessor : public resizer::FSProcessor {
 public:
  PlainProcessor(Fdisk::SimpleDisk* d, unsigned int sectorsPerBlock) {
    SetPlacement(d, d->GetSectorSize(), 0, d->GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
    blockSectors = sectorsPerBlock;
  }
  fs_type FSType() const override { return FsType::kNone; }
  void ReadSuperblock() override {}
  void ReadControlStructures(unsigned int, const PartitionParameters*) override {}
  void CalculateParameters(const FormatParameters&, FSProcessor*) override {}
  void Resize(FSProcessor*) override {}
  void Format() override {}
  void GetBitmap(resizer::Bitmap&) override {}
};

void Stamp(Testing::MemoryDisk& disk) {
  for (unsigned long long s = 0; s <= disk.GetMaxAbsSector(); ++s)
    std::memset(disk.Sector(s), static_cast<int>(s & 0xFF), disk.GetSectorSize());
}

// --- Copy queue ---

TEST(BlockCopyQueueTest, PartsAndTheirShares) {
  Testing::MemoryDisk a(64), b(64);
  PlainProcessor target(&b, 1);
  EXPECT_EQ(1u, resizer::BlockCopyQueue::Parts(&target, &b));
  EXPECT_EQ(4u, resizer::BlockCopyQueue::Parts(&target, &a));
  unsigned long long list[20];
  Aligned buffer(10 * 512);
  resizer::BlockCopyQueue queue(list, 10, buffer.data(), &target, &a, 2);
  const unsigned long long shares[] = {2, 2, 3, 3};
  unsigned long long offset = 0;
  for (unsigned long long share : shares) {
    EXPECT_EQ(share, queue.Capacity());
    EXPECT_EQ(buffer.data() + offset * 512, queue.Buffer());
    EXPECT_EQ(list + offset * 2, queue.List());
    offset += share;
    queue.WriteBlocks(0);
  }
  queue.Finish();
  resizer::BlockCopyQueue same(list, 10, buffer.data(), &target, &b, 1);
  EXPECT_EQ(10u, same.Capacity());
}

TEST(BlockCopyQueueTest, CopiesEveryBatchBetweenDisksAndWithinOne) {
  for (bool oneDisk : {false, true}) {
    SCOPED_TRACE(oneDisk);
    Testing::MemoryDisk source(256, 512), other(256, 512);
    Stamp(source);
    Testing::MemoryDisk& targetDisk = oneDisk ? source : other;
    PlainProcessor target(&targetDisk, 2);
    std::vector<unsigned long long> list(16);
    Aligned buffer(16 * 1024);
    resizer::BlockCopyQueue queue(list.data(), 16, buffer.data(), &target, &source, 1);
    // Blocks 0..29 of the source go to blocks 64..93 of the target.
    unsigned long long next = 0;
    while (next < 30) {
      const unsigned long long n = std::min<unsigned long long>(queue.Capacity(), 30 - next);
      for (unsigned long long i = 0; i < n; ++i) {
        std::memcpy(queue.Buffer() + i * 1024, source.Sector((next + i) * 2), 1024);
        queue.List()[i] = 64 + next + i;
      }
      queue.WriteBlocks(n);
      next += n;
    }
    queue.Finish();
    for (unsigned long long s = 0; s < 60; ++s)
      ASSERT_EQ(s & 0xFF, targetDisk.Sector(128 + s)[0]) << s;
  }
}

TEST(BlockCopyQueueTest, WriterFailureReachesTheCaller) {
  Testing::MemoryDisk source(64), inner(64);
  Testing::FaultyDisk bad(&inner);
  bad.FailAll();
  PlainProcessor target(&bad, 1);
  unsigned long long list[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Aligned buffer(8 * 512);
  resizer::BlockCopyQueue queue(list, 8, buffer.data(), &target, &source, 1);
  queue.WriteBlocks(2);
  EXPECT_EQ(0x70004u, CodeOf([&] {
              for (int i = 0; i < 8; ++i) queue.WriteBlocks(1);
              queue.Finish();
            }));
}

// --- Remap table ---

TEST(BlockRemapTableTest, CommitKeepsTheLatestAndRemovalsWin) {
  resizer::BlockRemapTable table;
  unsigned long long where = 0;
  bool escaped = true;
  table.Add(7, 100, false);
  table.Add(7, 200, true);
  table.Add(3, 30, false);
  EXPECT_EQ(200u, table.GetUncommited(1));
  EXPECT_EQ(kNone, table.Find(7, where, escaped));  // not committed yet
  table.Commit();
  ASSERT_EQ(2u, table.CommittedCount());
  EXPECT_EQ(0u, table.UncommittedCount());
  EXPECT_EQ(7u, table.Find(7, where, escaped));
  EXPECT_EQ(200u, where);
  EXPECT_TRUE(escaped);
  EXPECT_EQ(3u, table.Get(0));
  // A removal beats a later mapping of the same batch; removing an unknown
  // block changes nothing.
  table.Add(7, kNone, false);
  table.Add(7, 300, false);
  table.Add(9, kNone, false);
  table.Commit();
  ASSERT_EQ(1u, table.CommittedCount());
  EXPECT_EQ(3u, table.Get(0));
  EXPECT_EQ(30u, table.GetWhere(0));
  // Find answers the next mapped block, all ones beyond the last.
  table.Add(50, 500, false);
  table.Commit();
  EXPECT_EQ(50u, table.Find(4, where, escaped));
  EXPECT_EQ(500u, where);
  EXPECT_EQ(kNone, table.Find(51, where, escaped));
  EXPECT_EQ(kNone, where);
  EXPECT_FALSE(escaped);
  EXPECT_EQ(0x70001u, CodeOf([&] { table.Get(2); }));
  EXPECT_EQ(0x70001u, CodeOf([&] { table.GetUncommited(0); }));
  resizer::NumberArray out;
  table.Export(out);
  ASSERT_EQ(2u, out.Count());
  EXPECT_EQ(3u, out.Get(0));
  EXPECT_EQ(50u, out.Get(1));
  resizer::BlockRemapTable empty;
  empty.Export(out);
  EXPECT_EQ(0u, out.Count());
}

// --- Remap disk ---

// Escaped blocks of this test format had their first byte replaced by 0.
class MarkingRemapDisk : public resizer::BlockRemapDisk {
 public:
  using BlockRemapDisk::BlockRemapDisk;
  void Unescape(void* block) override { static_cast<unsigned char*>(block)[0] = 0xE5; }
};

TEST(BlockRemapDiskTest, ReadsThroughTheTable) {
  // 4-sector blocks; the file system starts at sector 8.
  Testing::MemoryDisk disk(200, 512);
  Stamp(disk);
  resizer::BlockRemapTable table;
  table.Add(2, 30, false);  // block 2 (sectors 16-19) now in block 30 (sectors 128-131)
  table.Add(5, 31, true);   // block 5 (sectors 28-31) in block 31, escaped
  table.Commit();
  MarkingRemapDisk remap(&disk, 8, 4, table);
  EXPECT_EQ(0u, table.CommittedCount());
  EXPECT_EQ(512u, remap.GetSectorSize());

  // A range with no remapped block is one request.
  Bytes buffer(40 * 512);
  unsigned int before = disk.Reads();
  ASSERT_TRUE(remap.IoOp(Fdisk::DiskOpRead, 8, buffer.data(), 8).IsSuccess());
  EXPECT_EQ(before + 1, disk.Reads());
  EXPECT_EQ(8, buffer[0]);
  EXPECT_EQ(15, buffer[7 * 512]);

  // Blocks 1 to 6 (sectors 4..27 relative), starting inside block 1.
  ASSERT_TRUE(remap.IoOp(Fdisk::DiskOpRead, 8 + 6, buffer.data(), 24).IsSuccess());
  auto at = [&](int relative) { return buffer[(relative - 6) * 512]; };
  EXPECT_EQ(8 + 6, at(6));
  EXPECT_EQ(8 + 120, at(8));  // block 2 from block 30
  EXPECT_EQ(8 + 123, at(11));
  EXPECT_EQ(8 + 12, at(12));
  // Block 5 starts at relative 20; only sectors 20..29 are wanted: the whole
  // block is read, so it is unescaped in place.
  EXPECT_EQ(0xE5, at(20));
  EXPECT_EQ(8 + 124 + 1, at(21));

  // A read starting in the middle of the escaped block goes through a
  // temporary block: sector 22 holds block 31's third sector unchanged.
  ASSERT_TRUE(remap.IoOp(Fdisk::DiskOpRead, 8 + 22, buffer.data(), 2).IsSuccess());
  EXPECT_EQ(8 + 126, buffer[0]);
  EXPECT_EQ(8 + 127, buffer[512]);

  const Common::Error write = remap.IoOp(Fdisk::DiskOpWrite, 8, buffer.data(), 1);
  EXPECT_EQ(0x70001u, write.GetCode());
  EXPECT_EQ("Internal error: unsupported operation", TextOf(write));
  EXPECT_EQ("Internal error: read outside of partition", TextOf(remap.IoOp(Fdisk::DiskOpRead, 7, buffer.data(), 1)));
}

TEST(BlockRemapDiskTest, EscapedBlocksNeedAFormatThatKnowsThem) {
  Testing::MemoryDisk disk(64, 512);
  resizer::BlockRemapTable table;
  table.Add(1, 2, true);
  table.Commit();
  resizer::BlockRemapDisk remap(&disk, 0, 1, table);
  Bytes buffer(512);
  const Common::Error e = remap.IoOp(Fdisk::DiskOpRead, 1, buffer.data(), 1);
  EXPECT_EQ("Internal error: escaped journal blocks are not supported", TextOf(e));
}

TEST(BlockRemapDiskTest, CommitReplaysHomeAndKeepsTheTableOnFailure) {
  Testing::MemoryDisk inner(100, 512);
  Stamp(inner);
  Testing::FaultyDisk disk(&inner);
  resizer::BlockRemapTable table;
  table.Add(1, 20, false);
  table.Add(2, 21, true);
  table.Add(3, 22, false);
  table.Commit();
  MarkingRemapDisk remap(&disk, 10, 2, table);
  disk.FailSector(10 + 6, Fdisk::DiskOpWrite);  // block 3's home
  Common::Error failed = remap.Commit();
  EXPECT_EQ(0x70004u, failed.GetCode());
  EXPECT_TRUE(failed.Contains(Testing::FdiskInjectedError().GetCode()));
  EXPECT_EQ(3u, remap.Table().CommittedCount());
  Testing::FaultyDisk good(&inner);
  resizer::BlockRemapTable again;
  again.Add(1, 20, false);
  again.Add(2, 21, true);
  again.Add(3, 22, false);
  again.Commit();
  MarkingRemapDisk replay(&good, 10, 2, again);
  const unsigned int writes = inner.Writes();
  ASSERT_TRUE(replay.Commit().IsSuccess());
  EXPECT_EQ(writes + 1, inner.Writes());  // blocks 1-3 lie together: one request
  EXPECT_EQ(0u, replay.Table().CommittedCount());
  EXPECT_EQ(10 + 40, inner.Sector(12)[0]);
  EXPECT_EQ(0xE5, inner.Sector(14)[0]);
  EXPECT_EQ(10 + 43, inner.Sector(15)[0]);
  EXPECT_EQ(10 + 45, inner.Sector(17)[0]);
  EXPECT_TRUE(replay.Commit().IsSuccess());  // nothing left
}

// --- Cache ---

TEST(BlockCacheTest, DestinationsAreWrittenOnceAtTheNextFlush) {
  Testing::MemoryDisk disk(64, 512);
  Stamp(disk);
  PlainProcessor processor(&disk, 1);
  resizer::BlockCache cache(&processor, 4);
  unsigned char* moved = cache.GetBlock(5, 9);
  EXPECT_EQ(5, moved[0]);
  moved[1] = 0x55;
  cache.GetBlock(4, 4)[1] = 0x44;
  cache.GetBlock(6, kNone)[1] = 0x66;
  const unsigned int before = disk.Writes();
  cache.Flush();
  EXPECT_EQ(before + 2, disk.Writes());
  EXPECT_EQ(5, disk.Sector(9)[0]);
  EXPECT_EQ(0x55, disk.Sector(9)[1]);
  EXPECT_EQ(0x44, disk.Sector(4)[1]);
  EXPECT_EQ(6, disk.Sector(6)[1]);  // read only: never written
  cache.Flush();
  EXPECT_EQ(before + 2, disk.Writes());  // nothing repeated
  // A hit takes back an earlier mark.
  cache.GetBlock(4, 4);
  cache.GetBlock(4, kNone);
  cache.Flush();
  EXPECT_EQ(before + 2, disk.Writes());
}

TEST(BlockCacheTest, AMarkedEntryIsWrittenBeforeItsBufferIsReused) {
  Testing::MemoryDisk disk(64, 512);
  Stamp(disk);
  PlainProcessor processor(&disk, 1);
  resizer::BlockCache cache(&processor, 2);
  // Block 0 on a fresh cache is really read, not a stale empty entry.
  EXPECT_EQ(0, cache.GetBlock(0, kNone)[0]);
  EXPECT_EQ(1, cache.GetBlock(1, kNone)[0]);  // hand wraps: flush of nothing
  // Marked by a hit after the wrap, then its entry is the next to reuse.
  cache.GetBlock(0, 0)[5] = 0xAB;
  cache.GetBlock(10, kNone);
  EXPECT_EQ(0xAB, disk.Sector(0)[5]);
  const unsigned int writes = disk.Writes();
  cache.Flush();
  EXPECT_EQ(writes, disk.Writes());
}

TEST(BlockCacheTest, PinningIsLimitedToHalfAndPinnedEntriesStay) {
  Testing::MemoryDisk disk(64, 512);
  Stamp(disk);
  PlainProcessor processor(&disk, 1);
  resizer::BlockCache cache(&processor, 4);
  for (unsigned long long b = 0; b < 4; ++b) cache.GetBlock(b, kNone);
  cache.PinBlock(0, true);
  cache.PinBlock(1, true);
  cache.PinBlock(2, true);
  EXPECT_EQ(3u, cache.PinnedCount());
  try {
    cache.PinBlock(3, true);
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ("Internal error: Cache block lock failure", TextOf(e));
  }
  cache.PinBlock(40, false);  // not cached: ignored
  // New blocks cycle through the one free entry; the pinned ones stay hits.
  const unsigned int reads = disk.Reads();
  for (unsigned long long b = 10; b < 20; ++b) cache.GetBlock(b, kNone);
  EXPECT_EQ(reads + 10, disk.Reads());
  for (unsigned long long b = 0; b < 3; ++b) cache.GetBlock(b, kNone);
  EXPECT_EQ(reads + 10, disk.Reads());
  cache.UnpinAll();
  EXPECT_EQ(0u, cache.PinnedCount());
}

}  // namespace
