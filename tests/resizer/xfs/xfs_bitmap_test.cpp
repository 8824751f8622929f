#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"
#include "resizer/errors.h"
#include "resizer/xfs/xfs_format.h"
#include "tests/resizer/xfs/xfs_fixture.h"

namespace xfs_bitmap_test {

using namespace XfsTest;

struct Layout {
  const char* name;
  const char* args;
  bool v5 = false;  // as mkfs.xfs makes it today: CRCs and the headers they bring
};

// Block sizes, the XFS sector size, the group count and content: the used
// blocks are exactly those xfs_db does not list free, and the log is among
// them.
class XfsLayoutTest : public ::testing::TestWithParam<Layout> {};

TEST_P(XfsLayoutTest, BitmapIsWhatXfsDbDoesNotListFree) {
  Testing::TempDir dir;
  const std::string proto = MakePrototype(dir);
  const std::string args = std::string(GetParam().args) + " -L lab-" + GetParam().name + " -p " + Quote(proto);
  const std::string path = GetParam().v5 ? MakeImage(dir, "v5.img", 320, args) : MakeV4(dir, "v4.img", args);
  auto disk = Testing::FileDisk::Open(path);
  auto p = Open(disk.get());
  const auto sb = SuperblockFields(path);
  EXPECT_EQ(p->GetBlockCount(), std::stoull(sb.at("dblocks")));
  EXPECT_EQ(p->GroupBlocks(), std::stoull(sb.at("agblocks")));
  EXPECT_EQ(p->GroupCount(), std::stoull(sb.at("agcount")));
  EXPECT_EQ(p->LogBlocks(), std::stoull(sb.at("logblocks")));
  EXPECT_EQ(p->GetBlockSectors() * 512ull, std::stoull(sb.at("blocksize")));
  EXPECT_EQ(p->XfsSectorSize(), std::stoull(sb.at("sectsize")));
  EXPECT_EQ(p->GetFSSectors(), p->GetBlockCount() * p->GetBlockSectors());

  // The label and UUID as xfs_db prints them.
  EXPECT_EQ(Common::WStringToUtf8(p->Label()), std::string("lab-") + GetParam().name);
  char uuid[40];
  const unsigned char* u = p->Uuid();
  std::snprintf(uuid, sizeof uuid, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  EXPECT_EQ(uuid, sb.at("uuid"));

  p->ReadControlStructures(0, nullptr);
  resizer::Bitmap used;
  p->GetBitmap(used);
  const resizer::Bitmap oracle = OracleBitmap(path, p->GetBlockCount(), p->GroupBlocks());
  EXPECT_EQ(FirstDifference(used, oracle), ~0ull);
  for (unsigned long long b = p->LogStart(); b < p->LogStart() + p->LogBlocks(); b += 97) EXPECT_TRUE(used.Get(b)) << b;
  EXPECT_TRUE(used.Get(p->LogStart() + p->LogBlocks() - 1));

  PartitionParameters saved;
  p->SaveInformation(saved);
  EXPECT_EQ(static_cast<int>(saved.FSType), 9);
  EXPECT_EQ(saved.FSSize, p->GetBlockCount() * p->GetBlockSectors());
  EXPECT_EQ(saved.JournalSize, p->LogBlocks());
  EXPECT_EQ(saved.FSOptions, GetParam().v5 ? 0u : 0x400u);
  EXPECT_EQ(saved.FreeBlockCount, std::stoull(sb.at("fdblocks")));
}

// A description stating more sectors than the blocks fill (the partition's
// size, as a caller may hand it) saves the file system's own size, as the
// other copy-only processors do.
TEST(XfsDescription, SavedSizesAreTheFileSystemsOwn) {
  Testing::TempDir dir;
  const std::string path = MakeV4(dir, "v4.img");
  auto disk = Testing::FileDisk::Open(path);
  PartitionParameters saved;
  Open(disk.get())->SaveInformation(saved);
  const unsigned long long own = saved.BlockCount * saved.BlockSize;
  ASSERT_EQ(saved.FSSize, own);
  PartitionParameters stated = saved;
  stated.FSSize = stated.StatedFSSize = own + 2048;
  resizer::XFSProcessor p;
  p.LoadInformation(stated);
  PartitionParameters again;
  p.SaveInformation(again);
  EXPECT_EQ(again.FSSize, own);
  EXPECT_EQ(again.StatedFSSize, own);
}

INSTANTIATE_TEST_SUITE_P(Mkfs, XfsLayoutTest,
                         ::testing::Values(Layout{"default", ""}, Layout{"b512", "-b size=512"},
                                           Layout{"b1024", "-b size=1024"}, Layout{"b4096", "-b size=4096"},
                                           Layout{"s4096", "-s size=4096"}, Layout{"ag2", "-d agcount=2"},
                                           Layout{"logv1", "-l version=1"},
                                           Layout{"oldfeat", "-l lazy-count=0 -n ftype=0"},
                                           Layout{"v5", "", true}, Layout{"v5_b1024", "-b size=1024", true},
                                           Layout{"v5_s4096", "-s size=4096", true},
                                           Layout{"v5_rmap2", "-m rmapbt=1,reflink=1 -d agcount=2", true}),
                         [](const auto& param) { return std::string(param.param.name); });

// The bitmap is the processor's to keep: after the check, every later
// caller (the copy among them) gets the whole bitmap again.
TEST(XfsBitmap, EveryCallAfterTheCheckGetsTheBitmap) {
  Testing::TempDir dir;
  const std::string path = MakeV4(dir, "v4.img");
  auto disk = Testing::FileDisk::Open(path);
  auto p = Open(disk.get());
  p->ReadControlStructures(0, nullptr);
  EXPECT_TRUE(p->BitmapLoaded());
  resizer::Bitmap first, second;
  p->GetBitmap(first);
  p->GetBitmap(second);
  EXPECT_EQ(first.Count(), p->GetBlockCount());
  EXPECT_EQ(FirstDifference(first, second), ~0ull);
  EXPECT_TRUE(second.Get(0));

  // The fast form reads nothing; the bitmap is then built on demand.
  auto fast = Open(disk.get());
  fast->ReadControlStructures(1, nullptr);
  EXPECT_FALSE(fast->BitmapLoaded());
  resizer::Bitmap third;
  fast->GetBitmap(third);
  EXPECT_EQ(FirstDifference(first, third), ~0ull);
}

// A free-space tree of two levels, patched into a real image: a node and
// two leaves in free blocks of group 0, the group's records split between
// the leaves.
TEST(XfsBitmap, TwoLevelTreeGivesWhatXfsDbReadsFromIt) {
  Testing::TempDir dir;
  const std::string proto = MakePrototype(dir);
  const std::string path = MakeV4(dir, "v4.img", "-b size=1024 -p " + Quote(proto));
  auto disk = Testing::FileDisk::Open(path);
  auto probe = Open(disk.get());
  const unsigned int bs = probe->GetBlockSectors() * 512;
  probe.reset();
  disk.reset();

  // Group 0's records from its one-level tree.
  std::vector<unsigned char> agf = Testing::ReadFile(path, 512, 512);
  resizer::xfs::Agf header;
  ASSERT_TRUE(header.DecodeFrom(agf.data(), agf.size()));
  ASSERT_EQ(header.bnoLevels, 1u);
  std::vector<unsigned char> leaf = Testing::ReadFile(path, header.bnoRoot * bs, bs);
  resizer::xfs::BtreeHeader leafHeader;
  ASSERT_TRUE(leafHeader.DecodeFrom(leaf.data(), leaf.size()));
  std::vector<resizer::xfs::FreeExtent> records;
  for (unsigned int i = 0; i < leafHeader.records; ++i) records.push_back(resizer::xfs::LeafRecord(leaf.data(), i));
  ASSERT_GE(records.size(), 2u);
  // The three new blocks come off the end of the last (largest) extent.
  ASSERT_GT(records.back().count, 3u);
  records.back().count -= 3;
  const unsigned int nodeBlock = records.back().start + records.back().count;
  const unsigned int leafBlocks[2] = {nodeBlock + 1, nodeBlock + 2};

  const std::size_t half = records.size() / 2;
  std::vector<unsigned char> node(bs, 0);
  resizer::xfs::BtreeHeader nodeHeader;
  nodeHeader.magic = resizer::xfs::kBnoBlockMagic;
  nodeHeader.level = 1;
  nodeHeader.records = 2;
  ASSERT_TRUE(nodeHeader.EncodeTo(node.data(), node.size()));
  const unsigned int capacity = resizer::xfs::NodeCapacity(bs);
  for (unsigned int k = 0; k < 2; ++k) {
    const std::size_t from = k == 0 ? 0 : half, to = k == 0 ? half : records.size();
    std::vector<unsigned char> block(bs, 0);
    resizer::xfs::BtreeHeader h;
    h.magic = resizer::xfs::kBnoBlockMagic;
    h.level = 0;
    h.records = static_cast<std::uint16_t>(to - from);
    ASSERT_TRUE(h.EncodeTo(block.data(), block.size()));
    for (std::size_t r = from; r < to; ++r) {
      Common::StoreBE32(block.data() + 16 + 8 * (r - from), records[r].start);
      Common::StoreBE32(block.data() + 20 + 8 * (r - from), records[r].count);
    }
    Testing::WriteFile(path, static_cast<std::size_t>(leafBlocks[k]) * bs, block);
    Common::StoreBE32(node.data() + 16 + 8 * k, records[from].start);
    Common::StoreBE32(node.data() + 20 + 8 * k, records[from].count);
    Common::StoreBE32(node.data() + 16 + 8 * capacity + 4 * k, leafBlocks[k]);
  }
  Testing::WriteFile(path, static_cast<std::size_t>(nodeBlock) * bs, node);
  header.bnoRoot = nodeBlock;
  header.bnoLevels = 2;
  ASSERT_TRUE(header.EncodeTo(agf.data(), agf.size()));
  Testing::WriteFile(path, 512, agf);
  ASSERT_NE(Db(path, "-c 'agf 0' -c 'p bnolevel'").find("bnolevel = 2"), std::string::npos);

  disk = Testing::FileDisk::Open(path);
  auto p = Open(disk.get());
  resizer::Bitmap used;
  p->GetBitmap(used);
  EXPECT_FALSE(used.Get(records.front().start));
  EXPECT_TRUE(used.Get(nodeBlock));
  EXPECT_TRUE(used.Get(leafBlocks[1]));
  EXPECT_EQ(FirstDifference(used, OracleBitmap(path, p->GetBlockCount(), p->GroupBlocks())), ~0ull);
}

}  // namespace
