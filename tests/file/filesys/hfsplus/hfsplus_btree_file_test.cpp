#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/filesys/hfsplus/hfsplus_btree_file.h"
#include "testing/fdisk_disks.h"
#include "testing/thrown_code.h"

namespace hfsplus_btree_file_test {

using namespace hfsplus;

using Testing::CodeOf;

unsigned int NextCacheId() {
  static unsigned int id = 0x1578000;
  return ++id;
}

// D(start, count): an extent, short for the tests' tables.
constexpr auto D = ::hfsplus::MakeExtentDescriptor;

constexpr unsigned int kBlock = 512;
constexpr unsigned int kBlocks = 2048;
constexpr unsigned int kNode = 512;
constexpr unsigned int kExtentsStart = 4;

// A 1 MiB volume of 512-byte blocks, not journaled: allocation file in block
// 3, an extents overflow file of four 512-byte nodes in blocks 4-7 (only
// its header node in use, clump of four nodes), catalog in blocks 8-11.
// Blocks from `firstFree` to 2045 are free.
struct Volume {
  explicit Volume(unsigned int firstFree = 12, unsigned int clump = 4 * kNode, unsigned int lastFree = kBlocks - 3,
                  bool fragmented = false)
      : disk(kBlocks, 512) {
    tHFSPlusVolumeHeader& h = header;
    h.signature[0] = 0x48;
    h.signature[1] = 0x2B;
    h.version.Set(4);
    h.attributes.Set(kVolumeUnmounted);
    std::memcpy(h.lastMountedVersion, "10.0", 4);
    h.blockSize.Set(kBlock);
    h.totalBlocks.Set(kBlocks);
    h.writeCount.Set(1);
    h.allocationFile.logicalSize.Set(kBlock);
    h.allocationFile.totalBlocks.Set(1);
    h.allocationFile.extents.extent[0] = D(3, 1);
    h.extentsFile.logicalSize.Set(4 * kBlock);
    h.extentsFile.totalBlocks.Set(4);
    h.extentsFile.clumpSize.Set(clump);
    h.extentsFile.extents.extent[0] = D(kExtentsStart, 4);
    unsigned int nodes = 4;
    if (fragmented) {
      // Eight one-node extents: the file can only grow by moving.
      nodes = 8;
      h.extentsFile.extents.extent[0] = D(kExtentsStart, 1);
      for (unsigned int k = 1; k < 8; ++k) h.extentsFile.extents.extent[k] = D(10 + 2 * k, 1);
      h.extentsFile.logicalSize.Set(8 * kBlock);
      h.extentsFile.totalBlocks.Set(8);
    }
    h.catalogFile.logicalSize.Set(4 * kBlock);
    h.catalogFile.totalBlocks.Set(4);
    h.catalogFile.extents.extent[0] = D(8, 4);
    unsigned char* bits = disk.Data().data() + 3 * kBlock;
    unsigned int free = 0;
    for (unsigned int b = 0; b < kBlocks; ++b) {
      if (b >= firstFree && b <= lastFree)
        ++free;
      else
        bits[b / 8] = static_cast<unsigned char>(bits[b / 8] | (0x80u >> (b % 8)));
    }
    h.freeBlocks.Set(free);
    // The header node of an empty tree of four nodes.
    unsigned char* n = HeaderNode();
    n[8] = 1;
    Common::StoreBE16(n + 10, 3);
    Common::StoreBE16(n + kNode - 2, 14);
    Common::StoreBE16(n + kNode - 4, 120);
    Common::StoreBE16(n + kNode - 6, 248);
    Common::StoreBE16(n + kNode - 8, kNode - 8);
    auto* rec = reinterpret_cast<tBTHeaderRec*>(n + 14);
    rec->nodeSize.Set(kNode);
    rec->maxKeyLength.Set(10);
    rec->totalNodes.Set(nodes);
    rec->freeNodes.Set(nodes - 1);
    rec->clumpSize.Set(clump);
    rec->attributes.Set(2);
    n[248] = 0x80;
    Store();
  }
  unsigned char* HeaderNode() { return disk.Data().data() + kExtentsStart * kBlock; }
  void Store() {
    std::memcpy(disk.Data().data() + kVolumeHeaderOffset, &header, sizeof header);
    std::memcpy(disk.Data().data() + disk.Data().size() - kVolumeHeaderOffset, &header, sizeof header);
  }
  tHFSPlusVolumeHeader DiskHeader() {
    tHFSPlusVolumeHeader h{};
    std::memcpy(&h, disk.Data().data() + kVolumeHeaderOffset, sizeof h);
    return h;
  }
  Testing::MemoryDisk disk;
  tHFSPlusVolumeHeader header{};
};

// The mount steps up to the extents overflow file.
struct Mounted {
  explicit Mounted(Testing::MemoryDisk& disk, bool readOnly = false)
      : driver(&disk, 0, kBlocks, NextCacheId(), readOnly) {
    HFSPlusMetadata& m = driver.Metadata();
    m.SetRemapTable(std::make_unique<HFSPlusReplayItemsMap>());
    const tHFSPlusVolumeHeader raw = driver.ReadRawVolumeHeader();
    driver.SetAllocationBlockSize(raw.blockSize.Get());
    m.SetPrimaryVolumeHeader(
        std::make_unique<HFSPlusVolumeHeader>(&driver, kPrimaryVolumeHeader, kBlocks, nullptr, m.RemapTable()));
    auto file = std::make_unique<AllocationFile>(&driver, nullptr, m.RemapTable(), &m.PrimaryVolumeHeaderRef(), nullptr, 0);
    file->LoadBitmap();
    allocation = file.get();
    m.SetAllocationFile(std::move(file));
  }
  std::unique_ptr<ExtentsOverflowFile> Open() {
    SpecialFileWithBTreeFactory factory(&driver, nullptr, driver.Metadata().RemapTable(),
                                        &driver.Metadata().PrimaryVolumeHeaderRef());
    return factory.CreateExtentsOverflowFile(allocation);
  }
  void FlushAll(ExtentsOverflowFile& file) {
    file.Flush();
    allocation->Flush();
    driver.Metadata().PrimaryVolumeHeaderRef().Flush();
    driver.Flush();
  }
  HFSPlusDriver driver;
  AllocationFile* allocation = nullptr;
};

// Where the blocks of file `id` begin (inside the volume; nothing is read
// from them).
unsigned int Base(unsigned int id) {
  switch (id) {
    case 30: return 512;
    case 40: return 1024;
    case 21: return 1536;
    default: return 16;
  }
}

// Record g of file `id`: eight one-block extents at distinct places.
tHFSPlusExtentRecord RecordOf(unsigned int id, unsigned int g) {
  tHFSPlusExtentRecord r{};
  for (unsigned int k = 0; k < 8; ++k) r.extent[k] = D(Base(id) + g * 8 + k, 1);
  return r;
}

// The fork's inline part: eight one-block extents.
void Inline(DriverExtentList& list, unsigned int id) {
  tHFSPlusExtentRecord r = RecordOf(id, 0);
  list.Add(r.extent, 8);
}

std::vector<unsigned int> Starts(DriverExtentList& list) {
  std::vector<unsigned int> out;
  for (unsigned int i = 0; i < list.ExtentCount(); ++i) out.push_back(list[i].startBlock.Get());
  return out;
}

tHFSPlusExtentKey Key(unsigned int id, unsigned char fork, unsigned int start) {
  tHFSPlusExtentKey k{};
  k.keyLength.Set(10);
  k.forkType = fork;
  k.fileID.Set(id);
  k.startBlock.Set(start);
  return k;
}
const unsigned char* Bytes(const tHFSPlusExtentKey& k) { return reinterpret_cast<const unsigned char*>(&k); }

// Records of three files fill many leaves and index levels; the file grows by
// whole clumps; collection crosses leaves in start-block order and keeps the
// forks apart; a reopen from disk sees the same; deletion empties the fork.
TEST(HfsEngineExtentsFile, GrowthCollectionAndDeletion) {
  Volume v;
  Mounted m(v.disk);
  auto file = m.Open();
  EXPECT_EQ(file->TotalNodes(), 4u);
  const unsigned int freeBefore = m.allocation->FreeBits();
  constexpr unsigned int kRecords = 60;
  for (unsigned int g = 1; g <= kRecords; ++g)
    for (unsigned int id : {30u, 20u, 40u}) file->AddExtentRecordForFileId(id, g * 8, RecordOf(id, g));
  // Resource-fork records of file 20, added through the codec.
  for (unsigned int g = 1; g <= 3; ++g) {
    const tHFSPlusExtentKey k = Key(20, 0xFF, g * 8);
    const tHFSPlusExtentRecord r = RecordOf(21, g);
    file->AddRecord(Bytes(k), 12, reinterpret_cast<const unsigned char*>(&r), 64, 1);
  }
  EXPECT_GE(file->Depth(), 3u);
  EXPECT_GT(file->TotalNodes(), 4u * 8);
  EXPECT_EQ(file->TotalNodes() % 4, 0u) << "growth is by whole clumps of four nodes";
  EXPECT_EQ(freeBefore - m.allocation->FreeBits(), file->TotalNodes() - 4);
  EXPECT_EQ(file->DataFork().totalBlocks.Get(), file->TotalNodes());
  EXPECT_EQ(file->DataFork().logicalSize.Get(), 1ull * file->TotalNodes() * kNode);

  auto check = [&](ExtentsOverflowFile& f) {
    for (unsigned int id : {20u, 30u, 40u}) {
      DriverExtentList list;
      Inline(list, id);
      f.ExtentsForFile(id, 0x00, list);
      ASSERT_EQ(list.TotalBlocks(), 8u * (kRecords + 1)) << id;
      const std::vector<unsigned int> starts = Starts(list);
      for (unsigned int i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i], Base(id) + i) << id << " " << i;
    }
    DriverExtentList resource;
    tHFSPlusExtentRecord first = RecordOf(21, 0);
    resource.Add(first.extent, 8);
    f.ExtentsForFile(20, 0xFF, resource);
    EXPECT_EQ(resource.TotalBlocks(), 32u);
    EXPECT_EQ(resource[8].startBlock.Get(), Base(21) + 8);
  };
  check(*file);
  m.FlushAll(*file);
  {
    Mounted again(v.disk);
    auto reopened = again.Open();
    check(*reopened);
  }

  file->DeleteAllExtentRecordsForFileId(20, 0x00);
  EXPECT_TRUE(file->FindRecordPositionByFileID(20, 0x00).IsNone());
  EXPECT_FALSE(file->FindRecordPositionByFileID(20, 0xFF).IsNone());
  file->DeleteAllExtentRecordsForFileId(30, 0x00);
  file->DeleteAllExtentRecordsForFileId(40, 0x00);
  file->DeleteAllExtentRecordsForFileId(20, 0xFF);
  EXPECT_EQ(file->HeaderRecord().leafRecords.Get(), 0u);
  EXPECT_EQ(file->Depth(), 0u);
  EXPECT_EQ(file->HeaderRecord().freeNodes.Get() + file->Map().Count(), file->TotalNodes());
  m.FlushAll(*file);
  Mounted again(v.disk);
  auto reopened = again.Open();
  EXPECT_EQ(reopened->HeaderRecord().leafRecords.Get(), 0u);
}

// The search as a table over a tree of several leaves.
TEST(HfsEngineExtentsFile, SearchPositions) {
  Volume v;
  Mounted m(v.disk);
  auto file = m.Open();
  for (unsigned int g = 1; g <= 40; ++g) file->AddExtentRecordForFileId(50, g * 16, RecordOf(50, g));
  const std::uint32_t depth = file->Depth();
  ASSERT_GE(depth, 2u);
  // Every key of every leaf is found at its own place.
  std::uint32_t leaf = file->HeaderRecord().firstLeafNode.Get();
  std::vector<std::uint32_t> leaves;
  while (leaf != 0) {
    leaves.push_back(leaf);
    DriverNodeBlock& b = file->Node(leaf);
    for (unsigned int i = 0; i < b.NumRecords(); ++i) {
      unsigned char key[12];
      std::memcpy(key, file->Node(leaf).NodeRecord(i), 12);
      EXPECT_EQ(file->FindPositionByKey(key, 12, 1), RecordPosition(leaf, static_cast<std::uint16_t>(i)));
    }
    leaf = file->Node(leaf).NextNodeIndex();
  }
  ASSERT_GE(leaves.size(), 2u);
  // A key between two leaves: record 0 of the later one.
  DriverNodeBlock& first = file->Node(leaves[0]);
  const unsigned int lastStart = Common::LoadBE32(first.NodeRecord(first.NumRecords() - 1u) + 8);
  const tHFSPlusExtentKey between = Key(50, 0, lastStart + 1);
  EXPECT_EQ(file->FindPositionByKey(Bytes(between), 12, 1), RecordPosition(leaves[1], 0));
  // Above all keys: after the last record of the last leaf.
  const tHFSPlusExtentKey above = Key(51, 0, 0);
  EXPECT_EQ(file->FindPositionByKey(Bytes(above), 12, 1),
            RecordPosition(leaves.back(), file->Node(leaves.back()).NumRecords()));
  // Below all keys: the first record.
  const tHFSPlusExtentKey below = Key(1, 0, 0);
  EXPECT_EQ(file->FindPositionByKey(Bytes(below), 12, 1), RecordPosition(leaves[0], 0));
  // A height above the depth: no position; height 0 and a short buffer fail.
  EXPECT_TRUE(file->FindPositionByKey(Bytes(above), 12, static_cast<unsigned char>(depth + 1)).IsNone());
  EXPECT_EQ(CodeOf([&] { file->FindPositionByKey(Bytes(above), 12, 0); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { file->FindPositionByKey(Bytes(above), 11, 1); }), 0x40006u);
  // Key limits of a loaded leaf carry no node numbers; an index node's do.
  EXPECT_EQ(file->NodeDescription(leaves[0]).KeyLimits().Lowest().Node(), 0xFFFFFFFFu);
  // Last node of each height.
  EXPECT_EQ(file->LastNodeIndexForHeight(1), leaves.back());
  EXPECT_EQ(file->LastNodeIndexForHeight(static_cast<unsigned char>(depth)), file->HeaderRecord().rootNode.Get());
}

// Overflow records whose start blocks leave a gap or overlap, and a special
// file whose list already holds more than its fork: 0x4000D.
TEST(HfsEngineExtentsFile, StartBlocksMustFollowOn) {
  struct Row {
    const char* name;
    std::vector<unsigned int> starts;
    unsigned int code;
  };
  const Row rows[] = {{"follow on", {8, 16, 24}, 0},
                      {"gap", {8, 24}, 0x4000D},
                      {"overlap", {8, 12}, 0x4000D},
                      {"doubled", {8, 16, 16}, 0x4000D},
                      {"first late", {16}, 0x4000D}};
  for (const Row& row : rows) {
    Volume v;
    Mounted m(v.disk);
    auto file = m.Open();
    unsigned int g = 1;
    for (unsigned int s : row.starts) file->AddExtentRecordForFileId(60, s, RecordOf(60, g++));
    DriverExtentList list;
    Inline(list, 60);
    EXPECT_EQ(CodeOf([&] { file->ExtentsForFile(60, 0, list); }), row.code) << row.name;
  }
  Volume v;
  Mounted m(v.disk);
  auto file = m.Open();
  EXPECT_EQ(CodeOf([&] { file->AddExtentRecordForFileId(3, 8, RecordOf(3, 1)); }), 0x4000Eu);
  DriverExtentList list;
  file->ExtentsForFile(3, 0, list);
  EXPECT_EQ(list.ExtentCount(), 0u);
}

// Header nodes that are no header node, odd node sizes and a depth of 17 are
// refused when the file opens; 512 is accepted.
TEST(HfsEngineExtentsFile, DamagedHeadersAreRefused) {
  struct Row {
    const char* name;
    void (*patch)(unsigned char*);
    unsigned int code;
  };
  const Row rows[] = {
      {"sound", [](unsigned char*) {}, 0},
      {"forward link", [](unsigned char* n) { Common::StoreBE32(n, 2); }, 0x4000D},
      {"two records", [](unsigned char* n) { Common::StoreBE16(n + 10, 2); }, 0x4000D},
      {"four records", [](unsigned char* n) { Common::StoreBE16(n + 10, 4); }, 0x4000D},
      {"node size 256", [](unsigned char* n) { Common::StoreBE16(n + 14 + 18, 256); }, 0x4000D},
      {"node size 1000", [](unsigned char* n) { Common::StoreBE16(n + 14 + 18, 1000); }, 0x4000D},
      {"depth 17", [](unsigned char* n) {
         Common::StoreBE16(n + 14, 17);
         Common::StoreBE32(n + 16, 1);
       }, 0x4000D},
      {"nodes past the fork", [](unsigned char* n) { Common::StoreBE32(n + 14 + 22, 5); }, 0x4000D},
  };
  for (const Row& row : rows) {
    Volume v;
    row.patch(v.HeaderNode());
    Mounted m(v.disk);
    EXPECT_EQ(CodeOf([&] { (void)m.Open(); }), row.code) << row.name;
  }
  Volume v;
  v.header.extentsFile.extents.extent[0] = D(kExtentsStart, 0);
  v.Store();
  EXPECT_EQ(CodeOf([&] {
              Mounted m(v.disk);
              (void)m.Open();
            }),
            0x4000Du);
}

// Damage inside a grown tree, found on the way down or along a level.
TEST(HfsEngineExtentsFile, DamagedLinksAndChildrenEndWith4000D) {
  struct Row {
    const char* name;
    int what;
  };
  const Row rows[] = {{"leaf linked to itself", 0}, {"child of the wrong height", 1}, {"child is the header", 2}};
  for (const Row& row : rows) {
    Volume v;
    std::uint32_t root = 0, leaf = 0, nodes = 0;
    {
      Mounted m(v.disk);
      auto file = m.Open();
      for (unsigned int g = 1; g <= 30; ++g) file->AddExtentRecordForFileId(70, g * 8, RecordOf(70, g));
      ASSERT_GE(file->Depth(), 2u);
      root = file->HeaderRecord().rootNode.Get();
      leaf = file->HeaderRecord().firstLeafNode.Get();
      nodes = file->TotalNodes();
      m.FlushAll(*file);
    }
    const tHFSPlusVolumeHeader h = v.DiskHeader();
    DriverExtentList fork;
    fork.Add(h.extentsFile.extents.extent, 8);
    auto nodeBytes = [&](std::uint32_t n) {
      const BlockArea b = fork.ExtractExtentPartByBlockIndex(n);
      return v.disk.Data().data() + static_cast<std::size_t>(b.First()) * kBlock;
    };
    ASSERT_LT(root, nodes);
    unsigned char* r = nodeBytes(root);
    const std::uint16_t off0 = Common::LoadBE16(r + kNode - 2);
    if (row.what == 0) Common::StoreBE32(nodeBytes(leaf), leaf);
    if (row.what == 1) Common::StoreBE32(r + off0 + 12, root);
    if (row.what == 2) Common::StoreBE32(r + off0 + 12, 0);
    Mounted m(v.disk);
    auto file = m.Open();
    const tHFSPlusExtentKey above = Key(71, 0, 0);
    const tHFSPlusExtentKey low = Key(70, 0, 8);
    EXPECT_EQ(CodeOf([&] {
                file->FindPositionByKey(Bytes(above), 12, 1);
                file->FindPositionByKey(Bytes(low), 12, 1);
                DriverExtentList list;
                Inline(list, 70);
                file->ExtentsForFile(70, 0, list);
              }),
              0x4000Du)
        << row.name;
  }
}

// A clump of 0 still grows by one node; a full volume refuses with 0x40004
// and the tree unchanged; a file that cannot grow in place moves, and its
// moved nodes are the old ones.
TEST(HfsEngineExtentsFile, GrowthStepsFullVolumeAndMove) {
  {
    Volume v(12, 0);
    Mounted m(v.disk);
    auto file = m.Open();
    file->AllocateNewUnusedNodesBunch();
    EXPECT_EQ(file->TotalNodes(), 5u);
    EXPECT_EQ(file->HeaderRecord().freeNodes.Get(), 4u);
    EXPECT_EQ(file->DataFork().totalBlocks.Get(), 5u);
    for (unsigned int g = 1; g <= 40; ++g) file->AddExtentRecordForFileId(80, g * 8, RecordOf(80, g));
    EXPECT_GT(file->TotalNodes(), 4u);
    DriverExtentList list;
    Inline(list, 80);
    file->ExtentsForFile(80, 0, list);
    EXPECT_EQ(list.TotalBlocks(), 8u * 41);
  }
  {
    // Only the blocks 12 and 13 are free: too few for a clump of four nodes.
    Volume v(12, 4 * kNode, 13);
    Mounted m(v.disk);
    auto file = m.Open();
    unsigned int code = 0;
    unsigned int g = 1;
    for (; g <= 40 && code == 0; ++g) code = CodeOf([&] { file->AddExtentRecordForFileId(81, g * 8, RecordOf(81, g)); });
    EXPECT_EQ(code, 0x40004u);
    EXPECT_EQ(file->TotalNodes(), 4u);
    DriverExtentList list;
    Inline(list, 81);
    file->ExtentsForFile(81, 0, list);
    EXPECT_EQ(list.TotalBlocks(), 8u * (g - 1)) << "the refused record left nothing behind";
  }
  {
    // A file of eight extents cannot take a ninth: it moves to the free
    // blocks from 26 on, and its nodes arrive unchanged.
    Volume v(26, 4 * kNode, kBlocks - 3, true);
    Mounted m(v.disk);
    auto file = m.Open();
    file->AddExtentRecordForFileId(82, 8, RecordOf(82, 1));
    m.FlushAll(*file);
    ASSERT_EQ(v.DiskHeader().extentsFile.totalBlocks.Get(), 8u);
    std::vector<unsigned char> before;
    for (const tHFSPlusExtentDescriptor& e : v.DiskHeader().extentsFile.extents.extent)
      before.insert(before.end(), v.disk.Data().begin() + e.startBlock.Get() * kBlock,
                    v.disk.Data().begin() + (e.startBlock.Get() + 1) * kBlock);
    file->AllocateNewUnusedNodesBunch();
    m.FlushAll(*file);
    const tHFSPlusVolumeHeader h = v.DiskHeader();
    const unsigned int start = h.extentsFile.extents.extent[0].startBlock.Get();
    EXPECT_EQ(start, 26u);
    EXPECT_EQ(h.extentsFile.totalBlocks.Get(), 12u);
    EXPECT_EQ(h.extentsFile.extents.extent[0].blockCount.Get(), 12u);
    EXPECT_EQ(h.extentsFile.extents.extent[1].blockCount.Get(), 0u);
    std::vector<unsigned char> after(v.disk.Data().begin() + start * kBlock,
                                     v.disk.Data().begin() + (start + 8) * kBlock);
    // The header record's node counts are the only bytes that changed.
    EXPECT_EQ(Common::LoadBE32(after.data() + 14 + 22), 12u);
    EXPECT_EQ(Common::LoadBE32(after.data() + 14 + 26), Common::LoadBE32(before.data() + 14 + 26) + 4);
    std::memcpy(after.data() + 14 + 22, before.data() + 14 + 22, 8);
    EXPECT_TRUE(after == before);
    // The old blocks are free again, the new ones taken.
    EXPECT_FALSE(m.allocation->BitmapRef()[kExtentsStart]);
    EXPECT_FALSE(m.allocation->BitmapRef()[24]);
    EXPECT_TRUE(m.allocation->BitmapRef()[start + 11]);
    for (unsigned int g = 2; g <= 30; ++g) file->AddExtentRecordForFileId(82, g * 8, RecordOf(82, g));
    m.FlushAll(*file);
    Mounted again(v.disk);
    auto reopened = again.Open();
    DriverExtentList list;
    Inline(list, 82);
    reopened->ExtentsForFile(82, 0, list);
    EXPECT_EQ(list.TotalBlocks(), 8u * 31);
  }
}

// A read-only driver refuses changes and writes nothing on flush.
TEST(HfsEngineExtentsFile, ReadOnlyDriver) {
  Volume v;
  const std::vector<unsigned char> image = v.disk.Data();
  Mounted m(v.disk, true);
  auto file = m.Open();
  EXPECT_EQ(CodeOf([&] { file->AddExtentRecordForFileId(90, 8, RecordOf(90, 1)); }), 0x4000Cu);
  EXPECT_EQ(CodeOf([&] { file->DeleteAllExtentRecordsForFileId(90, 0); }), 0x4000Cu);
  file->Flush();
  EXPECT_TRUE(v.disk.Data() == image);
}

// Keys and child pointers written into record buffers.
TEST(HfsEngineExtentsFile, KeyAndNodeIndexInBuffers) {
  unsigned char buffer[20] = {};
  const tHFSPlusExtentKey k = Key(7, 0, 9);
  SpecialFileWithBTree::ChangeKeyInBuffer(buffer, 20, Bytes(k));
  EXPECT_EQ(std::memcmp(buffer, Bytes(k), 12), 0);
  EXPECT_EQ(CodeOf([&] { SpecialFileWithBTree::ChangeKeyInBuffer(buffer, 11, Bytes(k)); }), 0x40006u);
  const unsigned char empty[2] = {0, 0};
  SpecialFileWithBTree::ChangeKeyInBuffer(buffer, 0, Bytes(k));
  SpecialFileWithBTree::ChangeKeyInBuffer(buffer, 20, empty);
  // An odd offset is rounded up to even.
  SpecialFileWithBTree::ChangeNodeIndexInBuffer(buffer, 20, 13, 0x01020304);
  EXPECT_EQ(Common::LoadBE32(buffer + 14), 0x01020304u);
  EXPECT_EQ(CodeOf([&] { SpecialFileWithBTree::ChangeNodeIndexInBuffer(buffer, 20, 17, 1); }), 0x40006u);
  SpecialFileWithBTree::ChangeNodeIndexInBuffer(buffer, 20, 0, 5);
  EXPECT_EQ(std::memcmp(buffer, Bytes(k), 12), 0);
}

}  // namespace
