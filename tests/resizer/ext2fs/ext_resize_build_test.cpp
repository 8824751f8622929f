// The pieces of an ext resize that need no plan: the index-block counts, the
// extent conversion, the allocators of a fresh layout, and the builders of
// block maps and extent trees, checked with debugfs and e2fsck on images
// mke2fs made.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/errors.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ext2fs/ext_fixture.h"

namespace ext_resize_build_test {

using resizer::Ext2fsProcessor;
using resizer::ExtExtent;
using resizer::ExtExtents;

TEST(ExtResizeCounts, IndirectBlocksOfABlockMap) {
  struct Row {
    unsigned int blocks, blockSize, want;
  } rows[] = {
      {0, 4096, 0},   {12, 4096, 0},  {13, 4096, 1},           {12 + 1024, 4096, 1},
      {12 + 1024 + 1, 4096, 3},       {12 + 256 + 1, 1024, 3}, {12 + 256 + 256 * 256, 1024, 1 + 256 + 1},
      {12 + 256 + 256 * 256 + 1, 1024, 1 + 256 + 1 + 1 + 1 + 1},
  };
  for (const Row& r : rows) EXPECT_EQ(resizer::ReqIndirectBlocks(r.blocks, r.blockSize), r.want) << r.blocks;
  // Beyond the triple-indirect block.
  EXPECT_INTERNAL(resizer::ReqIndirectBlocks(0xFFFFFFFFu, 1024), "Internal error: too many indirect blocks");
}

TEST(ExtResizeCounts, TreeBlocksOfExtents) {
  struct Row {
    unsigned long long extents;
    unsigned int blockSize, want, depth;
  } rows[] = {{0, 4096, 0, 0},  {4, 4096, 0, 0},     {5, 4096, 1, 1},    {1360, 4096, 4, 1},
              {1361, 4096, 6, 2}, {400, 1024, 6, 2}, {336, 1024, 4, 1}, {4 * 84 * 84 + 1, 1024, 337 + 5 + 1, 3}};
  for (const Row& r : rows) {
    unsigned int depth = 99;
    EXPECT_EQ(resizer::Extents2Blocks(r.extents, r.blockSize, depth), r.want) << r.extents;
    EXPECT_EQ(depth, r.depth) << r.extents;
    EXPECT_EQ(resizer::Extents2Blocks(r.extents, r.blockSize), r.want);
  }
}

TEST(ExtResizeCounts, ExtentLengthsOnDisk) {
  struct Row {
    unsigned int length;
    bool uninitialized;
    int want;  // the on-disk length; -1: refused
  } rows[] = {{1, false, 1},       {32768, false, 32768}, {32769, false, -1},
              {32767, true, 65535}, {32768, true, -1},    {1, true, 32769}};
  for (const Row& r : rows) {
    ExtExtent e;
    e.logical = 0x1234567;
    e.physical = 0x0000BEEF00001234ull;
    e.length = r.length;
    e.uninitialized = r.uninitialized;
    extfs::ext4_extent out{};
    if (r.want < 0) {
      EXPECT_INTERNAL(resizer::ConvertExt(e, out), "Internal error: invalid extent length");
      continue;
    }
    resizer::ConvertExt(e, out);
    EXPECT_EQ(out.ee_len.get(), static_cast<unsigned int>(r.want));
    EXPECT_EQ(out.ee_start_hi.get(), 0xBEEFu);
    EXPECT_EQ(out.ee_start_lo.get(), 0x1234u);
    const ExtExtent back = resizer::ConvertExt(out);
    EXPECT_EQ(back.length, r.length);
    EXPECT_EQ(back.uninitialized, r.uninitialized);
    EXPECT_EQ(back.physical, e.physical);
    EXPECT_EQ(back.logical, e.logical);
  }
}

// --- Allocators of a fresh layout ---

class ExtFreshAllocation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Eight groups of 1024 blocks; superblock copies in 0, 1, 3, 5 and 7.
    m_path = ExtTest::MakeImage(m_dir, "fresh.img", 8, "-t ext2 -b 1024 -g 1024");
    m_disk = ExtTest::OpenDisk(m_path);
    m_fs = ExtTest::Open(m_disk.get(), 6);
    m_fs->ReadControlStructures(0, nullptr);
  }
  unsigned long long Start(unsigned int g) const { return m_fs->GroupStart(g); }
  unsigned int Reserved(unsigned int g) const { return m_fs->ReservedBlocksInGroup(g); }

  Testing::TempDir m_dir;
  std::string m_path;
  std::unique_ptr<Testing::FileDisk> m_disk;
  std::unique_ptr<Ext2fsProcessor> m_fs;
};

TEST_F(ExtFreshAllocation, ContiguousRuns) {
  Ext2fsProcessor& fs = *m_fs;
  const unsigned int bpg = fs.BlocksPerGroup();
  ASSERT_EQ(fs.GroupCount(), 8u);
  ASSERT_EQ(Reserved(2), 0u);
  ASSERT_GT(Reserved(3), 0u);
  // Group 2: only its last 10 blocks free; group 3: free after its
  // superblock area (as with flex groups); group 4 and 6 empty; groups 5
  // and 7 in use from their start.
  fs.SetGroupFreeBlocksCount(2, 10);
  fs.SetGroupFreeBlocksCount(3, bpg - Reserved(3));
  fs.SetGroupFreeBlocksCount(4, bpg);
  fs.SetGroupFreeBlocksCount(5, 100);
  fs.SetGroupFreeBlocksCount(6, bpg);
  fs.SetGroupFreeBlocksCount(7, 100);
  const unsigned long long tail = Start(3) - 10;

  // A run that fits the tail starts at the cursor.
  unsigned long long cursor = tail;
  EXPECT_EQ(fs.AllocateContigousBlocks(cursor, 4, 0), tail);
  EXPECT_EQ(cursor, tail + 4);
  EXPECT_EQ(fs.GroupFreeBlocksCount(2), 6u);

  // Too long for the tail, and group 3 is not empty: it starts again at
  // group 3's first usable block.
  EXPECT_EQ(fs.AllocateContigousBlocks(cursor, 20, 0), Start(3) + Reserved(3));
  EXPECT_EQ(cursor, Start(3) + Reserved(3) + 20);
  EXPECT_EQ(fs.GroupFreeBlocksCount(2), 6u);
  EXPECT_EQ(fs.GroupFreeBlocksCount(3), bpg - Reserved(3) - 20);

  // The rest of group 3 and all of group 4.
  const unsigned long long from = cursor;
  const unsigned int rest = fs.GroupFreeBlocksCount(3);
  EXPECT_EQ(fs.AllocateContigousBlocks(cursor, rest + bpg, 0), from);
  EXPECT_EQ(cursor, Start(5));
  EXPECT_EQ(fs.GroupFreeBlocksCount(3), 0u);
  EXPECT_EQ(fs.GroupFreeBlocksCount(4), 0u);
  EXPECT_EQ(fs.GroupFreeBlocksCount(5), 100u);

  // Into group 7, whose free blocks are not its tail.
  unsigned long long into7 = Start(6);
  EXPECT_INTERNAL(fs.AllocateContigousBlocks(into7, bpg + 5, 0), "Internal error: allcation attempt on non-empty group");
  // A run whose end lies in a group at or past the limit.
  unsigned long long limited = Start(6);
  EXPECT_INTERNAL(fs.AllocateContigousBlocks(limited, 10, 6), "Internal error: allocation failed due to group limitation");
  unsigned long long six = Start(6);
  EXPECT_EQ(fs.AllocateContigousBlocks(six, 10, 7), Start(6));
  unsigned long long past = Start(7);
  EXPECT_INTERNAL(fs.AllocateContigousBlocks(past, 2 * bpg, 0), "Internal error: allocation failed");
  unsigned long long outside = fs.GetBlockCount();
  EXPECT_INTERNAL(fs.AllocateContigousBlocks(outside, 1, 0), "Internal error: out of range");
  unsigned long long none = Start(6) + 50;
  EXPECT_EQ(fs.AllocateContigousBlocks(none, 0, 0), Start(6) + 50);
}

TEST_F(ExtFreshAllocation, FirstFitSkipsMetadata) {
  Ext2fsProcessor& fs = *m_fs;
  const unsigned int bpg = fs.BlocksPerGroup();
  const unsigned long long table = fs.GroupInodeTableBegin(2);
  // The default bitmap of group 2 holds only its bitmaps and inode table.
  unsigned long long cursor = Start(2);
  std::vector<unsigned long long> out(3);
  const unsigned int free2 = fs.GroupFreeBlocksCount(2);
  fs.AllocateBlocks(cursor, out.data(), 3);
  const unsigned long long first = table + fs.InodeTableBlocks();
  EXPECT_EQ(out, (std::vector<unsigned long long>{first, first + 1, first + 2}));
  EXPECT_EQ(cursor, first + 3);
  EXPECT_EQ(fs.GroupFreeBlocksCount(2), free2 - 3);
  // Past the end of group 2 into group 3, whose copy of the superblock and
  // descriptors is skipped.
  cursor = Start(3) - 1;
  fs.AllocateBlocks(cursor, out.data(), 2);
  EXPECT_EQ(out[0], Start(3) - 1);
  EXPECT_GE(out[1], Start(3) + Reserved(3));
  EXPECT_FALSE(fs.IsMetadataBlock(out[1]));
  unsigned long long last = fs.GetBlockCount() - 1;
  EXPECT_INTERNAL(fs.AllocateBlocks(last, out.data(), 3), "Internal error: unable to allocate blocks");
  unsigned long long beyond = fs.GetBlockCount();
  EXPECT_INTERNAL(fs.AllocateBlocks(beyond, out.data(), 1), "Internal error: invalid start position");
  fs.SetGroupFreeBlocksCount(6, 2);
  EXPECT_INTERNAL(fs.AllocateGroupBlocks(6, 3), "Internal error: not enough free blocks in group");
  fs.AllocateGroupInodes(6, 1);
  EXPECT_EQ(fs.GroupFreeInodesCount(6), fs.InodesPerGroup() - 1);
  (void)bpg;
}

// --- Builders, on a spare inode of an image ---

// Blocks that nothing owns, every `step`-th from `from`.
std::vector<unsigned long long> FreeBlocks(const Ext2fsProcessor& fs, unsigned long long from, unsigned int count,
                                           unsigned int step) {
  std::vector<unsigned long long> out;
  unsigned int seen = 0;
  for (unsigned long long b = from; b < fs.GetBlockCount() && out.size() < count; ++b) {
    if (fs.OwnedData().Get(b) || fs.Rewrite().Get(b)) continue;
    if (seen++ % step == 0) out.push_back(b);
  }
  EXPECT_EQ(out.size(), count);
  return out;
}

std::vector<unsigned long long> Numbers(const std::string& text) {
  std::vector<unsigned long long> out;
  std::istringstream in(text);
  unsigned long long v;
  while (in >> v) out.push_back(v);
  return out;
}

// Builds the map of `data` (logical block i at data[i]) with index blocks
// `index` into the record of inode 12 (a file debugfs created empty), marks
// the blocks in use with debugfs and checks the result with debugfs and
// e2fsck.
void BuildAndCheck(const Testing::TempDir& dir, const std::string& path, int type,
                   const std::vector<unsigned long long>& data, bool fromList) {
  std::vector<unsigned long long> index;
  try {
    auto disk = ExtTest::OpenDisk(path);
    auto fs = ExtTest::Open(disk.get(), type);
    fs->ReadControlStructures(0, nullptr);
    ExtExtents extents;
    resizer::BlkList2ExtentCollection(data.data(), static_cast<unsigned int>(data.size()), extents);
    resizer::AlignedBuffer block;
    block.Allocate(fs->BlockSize(), 512);
    const unsigned long long where = fs->InodeToBlock(11);
    fs->ReadBlocks(where, 1, block.Data());
    auto& inode = *reinterpret_cast<extfs::ext2_inode*>(block.Data() + (11 % (fs->BlockSize() / fs->InodeSize())) *
                                                                                   fs->InodeSize());
    ASSERT_EQ(inode.i_mode.get() & 0xF000, 0x8000);
    const unsigned int total = fromList ? fs->TotalBlockCount(data.data(), static_cast<unsigned int>(data.size()))
                                        : fs->TotalBlockCount(extents);
    const unsigned int needed = total - static_cast<unsigned int>(data.size());
    index = FreeBlocks(*fs, data.back() + 1, needed, 1);
    inode.i_size.set(static_cast<std::uint32_t>(data.size() * fs->BlockSize()));
    inode.i_blocks.set(total * (fs->BlockSize() / 512));
    fs->BuildInodeIndirects(inode, extents, index.data(), needed, false);
    fs->WriteBlocks(&where, 1, block.Data());
    // The blocks were written by hand, past the resize that seals them:
    // with metadata_csum the inode and its new tree blocks need their CRCs.
    fs->SealMetadataChecksums();
  } catch (const Common::Error& e) {
    FAIL() << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  }
  // The counts debugfs setb leaves alone.
  std::string script;
  std::vector<unsigned long long> all = data;
  all.insert(all.end(), index.begin(), index.end());
  for (unsigned long long b : all) script += "setb " + std::to_string(b) + "\n";
  const auto groups = ExtTest::DumpGroups(path);
  unsigned long long freeTotal = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    unsigned int taken = 0;
    for (unsigned long long b : all) taken += b >= groups[g].first && b <= groups[g].last ? 1 : 0;
    script += "set_bg " + std::to_string(g) + " free_blocks_count " + std::to_string(groups[g].freeBlocks - taken) + "\n";
    freeTotal += groups[g].freeBlocks - taken;
  }
  script += "ssv free_blocks_count " + std::to_string(freeTotal) + "\n";
  ExtTest::WriteText(dir.Join("mark.debugfs"), script);
  int status = 0;
  const std::string log = Testing::Capture("debugfs -w -f " + ExtTest::Quote(dir.Join("mark.debugfs")) + " " +
                                               ExtTest::Quote(path) + " 2>&1",
                                           &status);
  ASSERT_EQ(status, 0) << log;

  const auto answers = ExtTest::Debugfs(dir, path, {"blocks spare"});
  ASSERT_EQ(answers.size(), 1u);
  std::vector<unsigned long long> listed = Numbers(answers[0]);
  EXPECT_EQ(std::set<unsigned long long>(listed.begin(), listed.end()),
            std::set<unsigned long long>(all.begin(), all.end()));
  std::vector<unsigned long long> dataOnly;
  const std::set<unsigned long long> indexSet(index.begin(), index.end());
  for (unsigned long long b : listed)
    if (indexSet.count(b) == 0) dataOnly.push_back(b);
  EXPECT_EQ(dataOnly, data);
  const std::string check = Testing::Capture("e2fsck -fn " + ExtTest::Quote(path) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
}

TEST(ExtResizeBuilders, BlockMapWithDoubleIndirect) {
  Testing::TempDir dir;
  const std::string path = ExtTest::MakeImage(dir, "map.img", 8, "-t ext2 -b 1024", "write /dev/null spare");
  std::vector<unsigned long long> data;
  {
    auto disk = ExtTest::OpenDisk(path);
    auto fs = ExtTest::Open(disk.get(), 6);
    fs->ReadControlStructures(0, nullptr);
    // Every other free block: no two logical neighbours are physical ones.
    data = FreeBlocks(*fs, 0, 12 + 256 + 40, 2);
  }
  BuildAndCheck(dir, path, 6, data, true);
  // The map reaches its last blocks through a double-indirect block.
  const auto answers = ExtTest::Debugfs(dir, path, {"stat spare"});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].find("(DIND)"), std::string::npos) << answers[0];
  EXPECT_EQ(answers[0].find("(TIND)"), std::string::npos) << answers[0];
}

// On the distribution's defaults (metadata_csum: every tree block ends in a
// CRC tail) and on the older format.
TEST(ExtResizeBuilders, ExtentTreeOfDepthTwo) {
  for (const char* features : {"-t ext4 -b 1024", "-t ext4 -O ^metadata_csum -b 1024"}) {
    SCOPED_TRACE(features);
    Testing::TempDir dir;
    const std::string path = ExtTest::MakeImage(dir, "tree.img", 16, features, "write /dev/null spare");
    std::vector<unsigned long long> data;
    {
      auto disk = ExtTest::OpenDisk(path);
      auto fs = ExtTest::Open(disk.get(), 4);
      fs->ReadControlStructures(0, nullptr);
      // 400 one-block extents: 5 leaves under one index block at 1 KiB.
      data = FreeBlocks(*fs, 0, 400, 2);
    }
    BuildAndCheck(dir, path, 4, data, false);
    // A tree of depth two: a root of one index entry, one index block over
    // five leaves, 400 extents in the leaves.
    const auto answers = ExtTest::Debugfs(dir, path, {"ex spare"});
    ASSERT_EQ(answers.size(), 1u);
    std::map<unsigned int, unsigned int> nodesAtLevel;
    unsigned int extents = 0;
    std::istringstream lines(answers[0]);
    std::string line;
    while (std::getline(lines, line)) {
      unsigned int level = 0, depth = 0, entry = 0, entries = 0;
      if (std::sscanf(line.c_str(), " %u/ %u %u/ %u", &level, &depth, &entry, &entries) != 4) continue;
      EXPECT_EQ(depth, 2u) << line;
      if (entry == 1) ++nodesAtLevel[level];
      if (level == depth) ++extents;
    }
    EXPECT_EQ(nodesAtLevel[0], 1u) << answers[0];
    EXPECT_EQ(nodesAtLevel[1], 1u) << answers[0];
    EXPECT_EQ(nodesAtLevel[2], 5u) << answers[0];
    EXPECT_EQ(extents, 400u);
  }
}

TEST(ExtResizeBuilders, Refusals) {
  Testing::TempDir dir;
  const std::string path = ExtTest::MakeImage(dir, "map.img", 8, "-t ext2 -b 1024");
  auto disk = ExtTest::OpenDisk(path);
  auto fs = ExtTest::Open(disk.get(), 6);
  extfs::ext2_inode inode{};
  ExtExtents sparse;
  ExtExtent e;
  e.logical = 3;
  e.physical = 500;
  e.length = 2;
  sparse.InsertRun(e);
  const unsigned long long none = 0;
  EXPECT_INTERNAL(fs->BuildInodeIndirects(inode, sparse, &none, 0, true), "Internal error: unsupported for sparse files");
  EXPECT_INTERNAL(fs->TotalBlockCount(sparse), "Internal error: unsupported for sparse files");
  ExtExtents dense;
  e.logical = 0;
  e.length = 13;
  dense.InsertRun(e);
  EXPECT_INTERNAL(fs->BuildInodeIndirects(inode, dense, &none, 0, true), "Internal error: invalid amount of indirects given");
  EXPECT_EQ(fs->TotalBlockCount(dense), 14u);
  // Suppressed writes still lay out the record.
  const unsigned long long ind = 900;
  fs->BuildInodeIndirects(inode, dense, &ind, 1, true);
  EXPECT_EQ(inode.i_block[0].get(), 500u);
  EXPECT_EQ(inode.i_block[11].get(), 511u);
  EXPECT_EQ(inode.i_block[12].get(), 900u);
  EXPECT_EQ(inode.i_block[13].get(), 0u);

  resizer::Ext4fsProcessor ext4;
  extfs::ext2_inode plain{};
  EXPECT_INTERNAL(resizer::Ext4fsProcessor::ExtentsIndirectsBuilder(ext4, plain, dense, true),
                  "Internal error: only extents inodes are supported here");
}

}  // namespace
