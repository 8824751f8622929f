// The full check of the tree on trees written block by block into volumes
// that mkreiserfs made: what it counts, and the damage it must find.

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "resizer/errors.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/reiserfs/reiser_fixture.h"

namespace reiser_tree_test {

using ReiserTest::CodeOf;
using ReiserTest::Put16;
using ReiserTest::Put32;
using ReiserTest::Put64;

constexpr unsigned int kBlock = 4096;
constexpr unsigned long long kOldRoot = 8211;

enum class Kind { kStat36, kStat35, kIndirect, kDirectory };

struct Item {
  Kind kind;
  std::vector<unsigned char> body;
  int location = -1;  // -1: packed below the previous item
};

Item Stat36(unsigned int mode, unsigned int links, unsigned long long size, unsigned int bytes = 44) {
  Item item{Kind::kStat36, std::vector<unsigned char>(bytes, 0)};
  Put16(item.body, 0, mode);
  Put32(item.body, 4, links);
  if (bytes >= 16) Put64(item.body, 8, size);
  return item;
}

Item Stat35(unsigned int mode, unsigned int links, unsigned int size) {
  Item item{Kind::kStat35, std::vector<unsigned char>(32, 0)};
  Put16(item.body, 0, mode);
  Put16(item.body, 2, links);
  Put32(item.body, 8, size);
  return item;
}

Item Indirect(const std::vector<unsigned int>& blocks) {
  Item item{Kind::kIndirect, std::vector<unsigned char>(blocks.size() * 4, 0)};
  for (std::size_t i = 0; i < blocks.size(); ++i) Put32(item.body, 4 * i, blocks[i]);
  return item;
}

std::vector<unsigned char> Leaf(const std::vector<Item>& items, unsigned int countOverride = 0) {
  std::vector<unsigned char> b(kBlock, 0);
  Put16(b, 0, 1);
  Put16(b, 2, countOverride != 0 ? countOverride : static_cast<unsigned int>(items.size()));
  unsigned int location = kBlock;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    const std::size_t h = 24 + 24 * i;
    const unsigned int length = static_cast<unsigned int>(it.body.size());
    location = it.location >= 0 ? static_cast<unsigned int>(it.location) : location - length;
    Put32(b, h, 1);
    Put32(b, h + 4, static_cast<unsigned int>(100 + i));
    if (it.kind == Kind::kStat35) {
      Put32(b, h + 8, 0);
      Put32(b, h + 12, 0);
      Put16(b, h + 0x16, 0);
    } else {
      const unsigned long long type = it.kind == Kind::kStat36 ? 0 : it.kind == Kind::kIndirect ? 1 : 3;
      Put64(b, h + 8, (type << 60) | 1);
      Put16(b, h + 0x16, 1);
    }
    Put16(b, h + 0x12, length);
    Put16(b, h + 0x14, location);
    std::memcpy(b.data() + location, it.body.data(), length);
  }
  return b;
}

std::vector<unsigned char> Internal(unsigned int level, const std::vector<unsigned int>& children) {
  std::vector<unsigned char> b(kBlock, 0);
  const unsigned int n = static_cast<unsigned int>(children.size()) - 1;
  Put16(b, 0, level);
  Put16(b, 2, n);
  for (unsigned int i = 0; i <= n; ++i) Put32(b, 24 + 16 * n + 8 * i, children[i]);
  return b;
}

// A volume whose tree is the given blocks, rooted at `root`; every block of
// the tree and `extraUsed` is marked in use, the old root freed.
class ReiserTree : public ::testing::Test {
 protected:
  void Build(unsigned long long root, const std::map<unsigned long long, std::vector<unsigned char>>& nodes,
             const std::vector<unsigned long long>& extraUsed) {
    m_path = ReiserTest::MakeImage(m_dir, "v.img", 64, "-b 4096");
    ReiserTest::ImageBlocks blocks{m_path, kBlock};
    blocks.SetBit(kOldRoot, false, 16);
    for (const auto& [block, data] : nodes) {
      blocks.Put(block, data);
      blocks.SetBit(block, true, 16);
    }
    for (unsigned long long b : extraUsed) blocks.SetBit(b, true, 16);
    std::vector<unsigned char> sb = blocks.Get(16);
    Put32(sb, 8, root);
    blocks.Put(16, sb);
  }
  std::unique_ptr<resizer::ReiserFSProcessor> Open() {
    m_disk = ReiserTest::OpenDisk(m_path);
    return ReiserTest::Open(m_disk.get());
  }
  unsigned int CheckCode() {
    auto p = Open();
    return CodeOf([&] { p->PerformFullCheck(); });
  }
  // The text of the full check's error, empty when it passes.
  std::string CheckText() {
    auto p = Open();
    try {
      p->PerformFullCheck();
    } catch (const Common::Error& e) {
      return ResizerTest::TextOf(e);
    }
    return "";
  }

  Testing::TempDir m_dir;
  std::string m_path;
  std::unique_ptr<Testing::FileDisk> m_disk;
};

std::vector<Item> FileLeafItems(const std::vector<unsigned int>& data) {
  return {Stat36(0x41ED, 2, 48), Stat36(0x81A4, 3, 12345), Indirect(data)};
}

std::vector<Item> OtherKinds() {
  return {Stat36(0xA1FF, 1, 5), Stat36(0x11A4, 1, 0), Stat36(0xC1ED, 1, 0), Stat36(0x21A4, 1, 0),
          Stat36(0x61A4, 1, 0), Stat35(0x81A4, 1, 77)};
}

TEST_F(ReiserTree, CountsKindsAndKeepsTheNodesThatHoldPointers) {
  Build(9000,
        {{9000, Internal(2, {9001, 9002})}, {9001, Leaf(FileLeafItems({9100, 9101, 0, 9102}))},
         {9002, Leaf(OtherKinds())}},
        {9100, 9101, 9102});
  auto p = Open();
  p->ReadControlStructures(0, nullptr);
  EXPECT_EQ(p->DirectoryCount(), 1u);
  EXPECT_EQ(p->FileCount(), 2u);
  EXPECT_EQ(p->FileBytes(), 12345u + 77u);
  EXPECT_EQ(p->HardLinks(), 2u);
  EXPECT_EQ(p->Symlinks(), 1u);
  EXPECT_EQ(p->Fifos(), 1u);
  EXPECT_EQ(p->Sockets(), 1u);
  EXPECT_EQ(p->CharDevices(), 1u);
  EXPECT_EQ(p->BlockDevices(), 1u);
  EXPECT_EQ(p->UsedEnd(), 9103u);
  // Ranks: 9000, 9001, 9002, 9100, 9101, 9102. The leaf without pointers
  // left the set.
  const resizer::Bitmap& nodes = p->PointerNodes();
  ASSERT_EQ(nodes.Count(), 6u);
  EXPECT_TRUE(nodes.Get(0));
  EXPECT_TRUE(nodes.Get(1));
  for (unsigned int r = 2; r < 6; ++r) EXPECT_FALSE(nodes.Get(r)) << r;

  PartitionParameters saved;
  p->SaveInformation(saved);
  EXPECT_EQ(saved.HardLinkCount, 2u);
  EXPECT_EQ(saved.FilesCount, 2u);
  EXPECT_EQ(Common::LoadLE64(saved.FSSpecific), 9103u * 8);
}

class Shifting : public resizer::ReiserFSProcessor {
 public:
  unsigned long long RemapBlock(unsigned long long block) override { return block + 1000; }
};

TEST(ReiserTreeRemap, RemappingRewritesEveryPointerAndKeepsHoles) {
  Testing::TempDir dir;
  const std::string path = ReiserTest::MakeImage(dir, "v.img", 64, "-b 4096");
  auto disk = ReiserTest::OpenDisk(path);
  Shifting p;
  p.SetPlacement(disk.get(), 0, 0, disk->GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
  p.ReadSuperblock();
  std::vector<unsigned char> leaf = Leaf(FileLeafItems({9100, 0, 9102}));
  EXPECT_FALSE(p.ProcessNode(leaf.data(), 0, true));
  const unsigned int location = Common::LoadLE16(leaf.data() + 24 + 48 + 0x14);
  EXPECT_EQ(Common::LoadLE32(leaf.data() + location), 10100u);
  EXPECT_EQ(Common::LoadLE32(leaf.data() + location + 4), 0u);
  EXPECT_EQ(Common::LoadLE32(leaf.data() + location + 8), 10102u);
  std::vector<unsigned char> node = Internal(3, {9001, 9002, 9003});
  EXPECT_FALSE(p.ProcessNode(node.data(), 0, true));
  EXPECT_EQ(Common::LoadLE32(node.data() + 24 + 32 + 16), 10003u);
}

TEST_F(ReiserTree, LevelSixIsCorrupt) {
  Build(9000, {{9000, Internal(6, {9001})}, {9001, Leaf(OtherKinds())}}, {});
  EXPECT_EQ(CheckCode(), 0x7001Du);
}

TEST_F(ReiserTree, DoubledPointerIsCorrupt) {
  Build(9001, {{9001, Leaf(FileLeafItems({9100, 9100}))}}, {9100});
  EXPECT_EQ(CheckCode(), 0x7001Du);
}

TEST_F(ReiserTree, DataBlockThatIsAlsoANodeIsCorrupt) {
  Build(9000, {{9000, Internal(2, {9001, 9002})}, {9001, Leaf(FileLeafItems({9002}))}, {9002, Leaf(OtherKinds())}},
        {});
  EXPECT_EQ(CheckCode(), 0x7001Du);
}

TEST_F(ReiserTree, ChildNamedTwiceIsCorrupt) {
  Build(9000, {{9000, Internal(2, {9001, 9001})}, {9001, Leaf(OtherKinds())}}, {});
  EXPECT_EQ(CheckCode(), 0x7001Du);
}

TEST_F(ReiserTree, OverlappingItemsAreCorrupt) {
  std::vector<Item> items = OtherKinds();
  items[1].location = kBlock - 44 - 10;  // reaches into the first item's body
  Build(9001, {{9001, Leaf(items)}}, {});
  EXPECT_EQ(CheckCode(), 0x7001Du);
}

TEST_F(ReiserTree, TooManyItemsShortStatDataAndPointersOutsideTheData) {
  Build(9001, {{9001, Leaf(OtherKinds(), 170)}}, {});
  EXPECT_EQ(CheckCode(), 0x7001Du) << "item count";
  Build(9001, {{9001, Leaf({Stat36(0x81A4, 1, 1, 40)})}}, {});
  EXPECT_EQ(CheckCode(), 0x7001Du) << "short stat data";
  Build(9001, {{9001, Leaf(FileLeafItems({100}))}}, {});
  EXPECT_EQ(CheckCode(), 0x7001Du) << "pointer into the journal";
  Build(9001, {{9001, Leaf(FileLeafItems({16384}))}}, {});
  EXPECT_EQ(CheckCode(), 0x7001Du) << "pointer past the end";
}

// The error names the node or block and what was found.
TEST_F(ReiserTree, DamageNamesItsNodeOrBlock) {
  struct Row {
    const char* what;
    std::function<void()> build;
    const char* text;
  } rows[] = {
      {"level six", [&] { Build(9000, {{9000, Internal(6, {9001})}, {9001, Leaf(OtherKinds())}}, {}); },
       "Node corrupted: node 9000: level 6"},
      {"doubled pointer", [&] { Build(9001, {{9001, Leaf(FileLeafItems({9100, 9100}))}}, {9100}); },
       "Node corrupted: node 9001: a reference to block 9100, already referenced"},
      {"pointer into the journal", [&] { Build(9001, {{9001, Leaf(FileLeafItems({100}))}}, {}); },
       "Node corrupted: block 100: a tree reference outside the data area"},
      {"unreferenced", [&] { Build(9001, {{9001, Leaf(FileLeafItems({9100}))}}, {9100, 9500}); },
       "Block bitmap corrupted: block 9500: in use in the bitmap but not in the tree"},
      {"free", [&] { Build(9001, {{9001, Leaf(FileLeafItems({9100, 9101}))}}, {9100}); },
       "Block bitmap corrupted: block 9101: referenced by the tree but free in the bitmap"},
  };
  for (const Row& row : rows) {
    row.build();
    EXPECT_EQ(CheckText(), row.text) << row.what;
  }
}

TEST_F(ReiserTree, UsedButUnreferencedAndReferencedButFreeBlocks) {
  Build(9001, {{9001, Leaf(FileLeafItems({9100}))}}, {9100, 9500});
  EXPECT_EQ(CheckCode(), 0x70016u) << "unreferenced";
  Build(9001, {{9001, Leaf(FileLeafItems({9100, 9101}))}}, {9100});
  EXPECT_EQ(CheckCode(), 0x70016u) << "free";
}

}  // namespace

namespace reiser_tree_test {

// A resize's view of the same tree: packed from the first data block by
// rank, pointers rewritten as the nodes are read, and the impossible cases
// named.
TEST_F(ReiserTree, ReadAndUpdateBlocksPacksByRankAndRewritesThePointers) {
  Build(9000,
        {{9000, Internal(2, {9001, 9002})}, {9001, Leaf(FileLeafItems({9100, 9101, 0, 9102}))},
         {9002, Leaf(OtherKinds())}},
        {9100, 9101, 9102});
  auto p = Open();
  p->PerformFullCheck();
  EXPECT_EQ(p->RemapBlock(9000), 8211u);
  EXPECT_EQ(p->RemapBlock(9102), 8216u);
  EXPECT_EQ(p->BlockPlacement(6), 8217u);
  EXPECT_TRUE(p->BlockIsCopied(9101));
  EXPECT_INTERNAL(p->RemapBlock(16384), "Internal error: invalid block in ReiserFSProcessor::RemapBlock");
  EXPECT_INTERNAL(p->RemapBlock(9500), "Internal error: free block in ReiserFSProcessor::RemapBlock");
  EXPECT_INTERNAL(p->BlockIsCopied(16384), "Internal error: invalid block in BlockIsCopied");
  EXPECT_INTERNAL(p->BlockIsCopied(8300), "Internal error: free block in BlockIsCopied");

  std::vector<unsigned long long> list = {9000, 9001, 9002};
  resizer::AlignedBuffer buffer;
  buffer.Allocate(3 * kBlock, 512);
  p->ReadAndUpdateBlocks(list.data(), list.size(), buffer.Data());
  EXPECT_EQ(list, (std::vector<unsigned long long>{8211, 8212, 8213}));
  const unsigned char* root = buffer.Data();
  EXPECT_EQ(Common::LoadLE32(root + 24 + 16), 8212u);
  EXPECT_EQ(Common::LoadLE32(root + 24 + 16 + 8), 8213u);
  const unsigned char* leaf = buffer.Data() + kBlock;
  const unsigned int location = Common::LoadLE16(leaf + 24 + 48 + 0x14);
  EXPECT_EQ(Common::LoadLE32(leaf + location), 8214u);
  EXPECT_EQ(Common::LoadLE32(leaf + location + 8), 0u);
  EXPECT_EQ(Common::LoadLE32(leaf + location + 12), 8216u);
  EXPECT_EQ(std::memcmp(buffer.Data() + 2 * kBlock, Leaf(OtherKinds()).data(), kBlock), 0) << "no pointers to change";

  // A node that changed on the disk after the check.
  ReiserTest::ImageBlocks blocks{m_path, kBlock};
  std::vector<unsigned char> broken = blocks.Get(9001);
  Put16(broken, 0, 6);
  blocks.Put(9001, broken);
  list = {9001};
  EXPECT_INTERNAL(p->ReadAndUpdateBlocks(list.data(), 1, buffer.Data()), "Internal error: node became corrupted");
}

}  // namespace
