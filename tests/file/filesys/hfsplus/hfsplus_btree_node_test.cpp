#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_btree_node.h"
#include "resizer/hfsplus/btree_node.h"
#include "testing/thrown_code.h"

namespace hfsplus {
namespace hfsplus_btree_node_test {

using Testing::CodeOf;

constexpr std::uint16_t kSize = 512;

// A node in an exact-size heap buffer, so ASan sees any read past it.
struct HeapNode {
  std::unique_ptr<unsigned char[]> bytes = std::make_unique<unsigned char[]>(kSize);
  DriverNodeBlock node{kSize};
  HeapNode() { node.SetBuffer(bytes.get()); }
  ~HeapNode() { node.ReleaseBuffer(); }
  void Offset(unsigned int slot, std::uint16_t value) { Common::StoreBE16(bytes.get() + kSize - 2 * (slot + 1), value); }
  void Count(std::uint16_t n) { Common::StoreBE16(bytes.get() + 10, n); }
};

void Queue(RecordBufferArray& q, std::uint16_t length, unsigned char fill) {
  std::vector<unsigned char> r(length, fill);
  q.Add(r.data(), length);
}

TEST(HfsEngineNode, EmptyAddInsertDelete) {
  HeapNode h;
  h.node.InitializeAs(kLeafNodeKind, 0, 0, 1);
  EXPECT_EQ(0u, h.node.NumRecords());
  EXPECT_EQ(kSize - 16, h.node.FreeSpaceSize());
  EXPECT_TRUE(DriverNodeBlock::IsLayoutValid(h.bytes.get(), kSize));
  RecordBufferArray q(8, 600, DriverQueueErrors());
  // A record as long as the free space stays queued; 2 bytes shorter fits.
  Queue(q, kSize - 16, 1);
  h.node.AddRecord(q);
  EXPECT_EQ(1u, q.Count());
  q.Delete(0);
  Queue(q, kSize - 18, 1);
  h.node.AddRecord(q);
  EXPECT_EQ(0u, q.Count());
  EXPECT_EQ(0u, h.node.FreeSpaceSize());
  h.node.DeleteRecord(0);
  EXPECT_EQ(0u, h.node.NumRecords());
  EXPECT_EQ(kSize - 16, h.node.FreeSpaceSize());
  EXPECT_EQ(14u, Common::LoadBE16(h.bytes.get() + kSize - 2));

  // Ten records of 40 bytes; inserting 100 bytes at 0 moves the tail out,
  // after what is still queued.
  for (unsigned char i = 0; i < 10; ++i) Queue(q, 40, static_cast<unsigned char>('a' + i));
  h.node.AddRecord(q);
  ASSERT_EQ(10u, h.node.NumRecords());
  const unsigned int free = h.node.FreeSpaceSize();
  EXPECT_EQ(kSize - 14u - 400u - 22u, free);
  EXPECT_EQ(9u, h.node.CalculateOverflowBegin(100));
  Queue(q, 100, 'X');
  Queue(q, 10, 'Y');
  h.node.InsertRecord(0, q);
  EXPECT_EQ('X', h.node.NodeRecord(0)[0]);
  EXPECT_EQ('Y', h.node.NodeRecord(1)[0]);
  EXPECT_EQ('a', h.node.NodeRecord(2)[0]);
  EXPECT_TRUE(DriverNodeBlock::IsLayoutValid(h.bytes.get(), kSize));
  // The moved-out records are queued, in order.
  ASSERT_EQ(1u, q.Count());
  EXPECT_EQ('j', q[0].Pointer()[0]);
  EXPECT_EQ(11u, h.node.NumRecords());
  EXPECT_EQ('i', h.node.NodeRecord(10)[0]);
  EXPECT_EQ(4u, h.node.FreeSpaceSize());
  EXPECT_EQ(0x40011u, CodeOf([&] { h.node.NodeRecord(h.node.NumRecords()); }));
  EXPECT_EQ(0x4000Du, CodeOf([&] { h.node.DeleteRecord(h.node.NumRecords()); }));
  EXPECT_EQ(0x4000Du, CodeOf([&] { h.node.InitializeAs(3, 0, 0, 0); }));
}

// A record takes its bytes and one more 2-byte offset: it fits when its
// length plus 2 is at most the free space. Rows: records already in the node,
// then the record tried at the end and at record 0, with what must follow.
TEST(HfsEngineNode, TheRoomRuleCountsTheNewOffsetAtTheExactBoundary) {
  struct Row {
    const char* what;
    std::vector<std::uint16_t> node;
    std::uint16_t length;
    bool fitsAtTheEnd;
    // Records pushed out by an insertion at record 0 (-1: it cannot go in).
    int pushedOut;
  };
  // An empty node has 496 bytes free; three records of 100 leave 190.
  const Row rows[] = {
      {"an empty node filled exactly", {}, 494, true, 0},
      {"one byte over an empty node", {}, 495, false, -1},
      {"as long as the free space", {}, 496, false, -1},
      {"the last free bytes filled exactly", {100, 100, 100}, 188, true, 0},
      {"one byte over the last free bytes", {100, 100, 100}, 189, false, 1},
      {"one record out makes exactly room", {100, 100, 100}, 290, false, 1},
      {"one byte more takes a second record out", {100, 100, 100}, 291, false, 2},
      // Two records out free their offsets too: 392 fits beside record 0.
      {"two records out make exactly room", {100, 100, 100}, 392, false, 2},
      {"every record out", {100, 100, 100}, 494, false, 3},
      {"not even with every record out", {100, 100, 100}, 495, false, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const bool atTheEnd : {true, false}) {
      if (!atTheEnd && row.node.empty()) continue;
      HeapNode h;
      h.node.InitializeAs(kLeafNodeKind, 0, 0, 1);
      RecordBufferArray q(8, 600, DriverQueueErrors());
      for (std::size_t i = 0; i < row.node.size(); ++i) Queue(q, row.node[i], static_cast<unsigned char>('a' + i));
      h.node.AddRecord(q);
      ASSERT_EQ(row.node.size(), h.node.NumRecords());
      const unsigned int had = h.node.NumRecords();
      EXPECT_EQ(row.fitsAtTheEnd, h.node.HasRoomFor(row.length));
      EXPECT_EQ(row.fitsAtTheEnd, h.node.IsWeMayInsertRecordOfSizeInPosition(had, row.length));
      if (had != 0) {
        EXPECT_EQ(row.pushedOut >= 0, h.node.IsWeMayInsertRecordOfSizeInPosition(0, row.length));
      }
      Queue(q, row.length, 'X');
      if (atTheEnd) {
        h.node.AddRecord(q);
        EXPECT_EQ(row.fitsAtTheEnd ? 0u : 1u, q.Count());
        EXPECT_EQ(had + (row.fitsAtTheEnd ? 1u : 0u), h.node.NumRecords());
      } else {
        h.node.InsertRecord(0, q);
        if (row.pushedOut < 0) {
          EXPECT_EQ(had, h.node.NumRecords());
          EXPECT_EQ(1u, q.Count());
        } else {
          EXPECT_EQ('X', h.node.NodeRecord(0)[0]);
          EXPECT_EQ(had + 1u - row.pushedOut, h.node.NumRecords());
          // The pushed-out records wait in key order.
          ASSERT_EQ(static_cast<unsigned int>(row.pushedOut), q.Count());
          for (unsigned int i = 0; i < q.Count(); ++i)
            EXPECT_EQ('a' + had - row.pushedOut + i, q[i].Pointer()[0]);
        }
      }
      // Whatever went in, the image is still a node its own loader takes.
      EXPECT_TRUE(DriverNodeBlock::IsLayoutValid(h.bytes.get(), kSize));
      if (row.pushedOut == 0 || (atTheEnd && row.fitsAtTheEnd)) {
        EXPECT_EQ(0u, h.node.FreeSpaceSize());
      }
    }
  }
}

// The imaging editor's nodes and the driver's edit one image alike: the same
// additions, insertions and deletions leave the same bytes and the same
// records waiting.
TEST(HfsEngineNode, TheImagingNodesAndTheDriversLeaveTheSameBytes) {
  std::vector<unsigned char> imagingBytes(kSize, 0xEE);
  resizer::hfsplus::EditorNodeBlock imaging(kSize);
  imaging.SetBuffer(imagingBytes.data());
  imaging.InitializeAs(resizer::hfsplus::kLeafNode, 3, 9, 1);
  HeapNode h;
  h.node.InitializeAs(kLeafNodeKind, 3, 9, 1);
  resizer::hfsplus::RecordBufferArray imagingQueue(8, 600, resizer::hfsplus::EditorQueueErrors());
  RecordBufferArray queue(8, 600, DriverQueueErrors());
  auto both = [&](std::uint16_t length, unsigned char fill) {
    const std::vector<unsigned char> r(length, fill);
    imagingQueue.Add(r.data(), length);
    queue.Add(r.data(), length);
  };
  auto same = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(0, std::memcmp(imagingBytes.data(), h.bytes.get(), kSize));
    ASSERT_EQ(imagingQueue.Count(), queue.Count());
    for (unsigned int i = 0; i < queue.Count(); ++i) {
      ASSERT_EQ(imagingQueue[static_cast<unsigned short>(i)].length, queue[i].Length());
      EXPECT_EQ(0, std::memcmp(imagingQueue[static_cast<unsigned short>(i)].pointer, queue[i].Pointer(), queue[i].Length()));
    }
  };
  same("initialised");
  for (unsigned char i = 0; i < 6; ++i) both(static_cast<std::uint16_t>(40 + 10 * i), static_cast<unsigned char>('a' + i));
  imaging.AddRecord(imagingQueue);
  h.node.AddRecord(queue);
  same("six added");
  // 496 - 390 - 12 = 94 free: two records of 90 and 120 push the tail out
  // in turns, the second one from further left.
  both(90, 'X');
  both(120, 'Y');
  imaging.InsertRecord(2, imagingQueue);
  h.node.InsertRecord(2, queue);
  same("two inserted");
  imaging.DeleteRecord(1);
  h.node.DeleteRecord(1);
  same("one deleted");
  EXPECT_EQ(imaging.CalculateOverflowBegin(200), h.node.CalculateOverflowBegin(200));
  EXPECT_EQ(imaging.FreeSpaceSize(), h.node.FreeSpaceSize());
  imaging.AddRecord(imagingQueue);
  h.node.AddRecord(queue);
  same("the rest added");
}

TEST(HfsEngineNode, DamagedNodesAreRefusedWhenTheyLoad) {
  struct Row {
    const char* what;
    std::function<void(HeapNode&)> damage;
  };
  const Row rows[] = {
      {"record 0 not at 14", [](HeapNode& h) { h.Offset(0, 16); }},
      {"offset outside the node", [](HeapNode& h) { h.Offset(2, 0xFFF0); }},
      {"decreasing offsets", [](HeapNode& h) { h.Offset(2, 30); }},
      {"equal offsets", [](HeapNode& h) { h.Offset(2, 54); }},
      {"free space over the offsets", [](HeapNode& h) { h.Offset(3, kSize - 6); }},
      {"count with no room for offsets", [](HeapNode& h) { h.Count(250); }},
      {"count of 0xFFFF", [](HeapNode& h) { h.Count(0xFFFF); }},
      {"kind 3", [](HeapNode& h) { h.bytes[8] = 3; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    HeapNode h;
    // Three records of 40 bytes: offsets 14, 54, 94, free at 134.
    h.bytes[8] = static_cast<unsigned char>(kLeafNodeKind);
    h.bytes[9] = 1;
    h.Count(3);
    h.Offset(0, 14);
    h.Offset(1, 54);
    h.Offset(2, 94);
    h.Offset(3, 134);
    h.node.SetLoaded();
    EXPECT_TRUE(h.node.IsLoaded());
    row.damage(h);
    EXPECT_EQ(0x4000Du, CodeOf([&] { h.node.SetLoaded(); }));
    EXPECT_FALSE(h.node.IsLoaded());
    EXPECT_EQ(0x4000Eu, CodeOf([&] { h.node.NumRecords(); }));
  }
  // Zeroed bytes (a free node) are no node either.
  HeapNode zero;
  EXPECT_EQ(0x4000Du, CodeOf([&] { zero.node.SetLoaded(); }));
}

TEST(HfsEngineNode, ViewsKnowKeysDataAndFullness) {
  HeapNode h;
  h.node.InitializeAs(kLeafNodeKind, 0, 0, 1);
  RecordBufferArray q(8, 600, DriverQueueErrors());
  // A catalog record: key length 6 (parent id, empty name), folder thread type 3.
  std::vector<unsigned char> rec(8 + 6, 0);
  Common::StoreBE16(rec.data(), 6);
  Common::StoreBE16(rec.data() + 8, 3);
  q.Add(rec.data(), static_cast<std::uint16_t>(rec.size()));
  h.node.AddRecord(q);
  CatalogFileLeafNode& leaf = h.node.AsCatalog();
  EXPECT_EQ(6u, leaf.DataLength(0));
  EXPECT_EQ(8u, h.node.AsCatalog().FirstKeyLength());
  // Type 7 is no catalog record; a key length past the record is damage.
  Common::StoreBE16(h.node.NodeRecord(0) + 8, 7);
  EXPECT_EQ(0x4000Du, CodeOf([&] { leaf.DataLength(0); }));
  Common::StoreBE16(h.node.NodeRecord(0), 400);
  EXPECT_EQ(0x4000Du, CodeOf([&] { leaf.DataLength(0); }));
  EXPECT_EQ(0x4000Du, CodeOf([&] { static_cast<CatalogFileIndexNode&>(h.node.AsCatalog()).Data(0); }));
  // Full thresholds per tree: with 480 bytes free a catalog leaf (below 518)
  // and index node (below 522) are full, an attributes leaf (268) and an
  // extents leaf (76) are not.
  EXPECT_EQ(480u, h.node.FreeSpaceSize());
  EXPECT_TRUE(static_cast<CatalogFileLeafNode&>(h.node.AsCatalog()).IsFull());
  EXPECT_TRUE(static_cast<CatalogFileIndexNode&>(h.node.AsCatalog()).IsFull());
  EXPECT_FALSE(static_cast<AttributesFileLeafNode&>(h.node.AsAttributes()).IsFull());
  EXPECT_FALSE(static_cast<ExtentsOverflowFileLeafNode&>(h.node.AsExtents()).IsFull());
  Queue(q, 480 - 76, 0);
  h.node.AddRecord(q);
  EXPECT_EQ(74u, h.node.FreeSpaceSize());
  EXPECT_TRUE(static_cast<ExtentsOverflowFileLeafNode&>(h.node.AsExtents()).IsFull());
  EXPECT_FALSE(static_cast<ExtentsOverflowFileIndexNode&>(h.node.AsExtents()).IsFull());
}

TEST(HfsEngineRecordBuffers, ChunksSlotsAndOrder) {
  RecordBufferArray q(8, 76, DriverQueueErrors());
  for (unsigned char i = 0; i < 8; ++i) Queue(q, 10, i);
  EXPECT_EQ(1u, q.BufferCount());
  Queue(q, 12, 8);
  EXPECT_EQ(2u, q.BufferCount());
  EXPECT_EQ(9u, q.Count());
  EXPECT_EQ(92u, q.TotalLength());
  q.Delete(0);
  EXPECT_EQ(1, q[0].Pointer()[0]);
  Queue(q, 4, 0x77);
  // Slot 0 is reused for the newest record, which is last in order.
  EXPECT_EQ(0x77, q[8].Pointer()[0]);
  EXPECT_EQ(q.CalculatePosition(0), (resizer::hfsplus::ArrayAndItemIndexPair<unsigned short, unsigned short>{0, 0}));
  EXPECT_EQ(0x40006u, CodeOf([&] { Queue(q, 77, 0); }));
  EXPECT_EQ(0x4000Du, CodeOf([&] { q[9]; }));
  EXPECT_EQ(0x4000Du, CodeOf([&] { q.CalculatePosition(16); }));
  RecordBufferTree tree(2, 8, 76, DriverQueueErrors());
  EXPECT_EQ(2, tree.LevelCount());
  tree.AddLevel();
  EXPECT_EQ(0u, tree[2].Count());
  EXPECT_EQ(0x4000Du, CodeOf([&] { tree[3]; }));
}

TEST(HfsEngineNodesCache, NinthNodeReplacesTheFirstEntry) {
  NodesCache cache(8, kSize);
  EXPECT_EQ(0x4000Eu, CodeOf([] { NodesCache(0, kSize); }));
  cache.Init(20);
  for (std::uint32_t n = 1; n < 20; ++n) cache.NodeBlockPtrByIndex(n) = std::make_unique<DriverNodeBlock>(kSize);
  for (std::uint32_t n = 1; n <= 8; ++n) {
    cache[n];
    cache.NodeBlockPtrByIndex(n)->InitializeAs(kLeafNodeKind, 0, 0, 1);
    cache.NodeBlockPtrByIndex(n)->SetAsModified(false);
  }
  EXPECT_TRUE(cache.IsFull());
  EXPECT_EQ(8u, cache.CachedNodesSize());
  // A hit in the middle moves its entry one place back.
  cache[3];
  std::uint32_t node = 0;
  cache.CachedNodeByIndex(3, node);
  EXPECT_EQ(3u, node);
  cache.CachedNodeByIndex(2, node);
  EXPECT_EQ(4u, node);
  // The ninth takes the first entry's buffer, zeroed, from node 1.
  cache[9];
  EXPECT_FALSE(cache.NodeBlockPtrByIndex(1)->HasBuffer());
  EXPECT_TRUE(cache.IsNodeNotInCache(1));
  EXPECT_TRUE(cache.NodeBlockPtrByIndex(9)->HasBuffer());
  EXPECT_FALSE(cache.NodeBlockPtrByIndex(9)->IsLoaded());
  // A modified node is never replaced.
  cache.NodeBlockPtrByIndex(9)->InitializeAs(kLeafNodeKind, 0, 0, 1);
  EXPECT_EQ(0x4000Du, CodeOf([&] { cache[10]; }));
  EXPECT_EQ(0x4000Eu, CodeOf([&] { cache[20]; }));
  EXPECT_EQ(0x4000Eu, CodeOf([&] { cache.Increase(5); }));
  cache.Increase(30);
  EXPECT_EQ(30u, cache.Total());

  // Before the cache is full a hit moves its node away from the first entry
  // as well, so a node in use is not the next to lose its buffer.
  NodesCache filling(4, kSize);
  filling.Init(8);
  for (std::uint32_t n = 1; n < 8; ++n) filling.NodeBlockPtrByIndex(n) = std::make_unique<DriverNodeBlock>(kSize);
  filling[1];
  filling[2];
  filling[1];
  filling.CachedNodeByIndex(0, node);
  EXPECT_EQ(2u, node);
  filling.CachedNodeByIndex(1, node);
  EXPECT_EQ(1u, node);
  filling[3];
  filling[4];
  EXPECT_TRUE(filling.IsFull());
  filling[5];
  EXPECT_TRUE(filling.IsNodeNotInCache(2));
  EXPECT_FALSE(filling.IsNodeNotInCache(1));
}

}  // namespace
}  // namespace hfsplus
