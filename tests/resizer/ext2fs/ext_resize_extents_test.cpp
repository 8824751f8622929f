// Extent trees under a resize, on trees as a kernel leaves them: leaves
// split in half by debugfs punches, so that a leaf other than the last may
// be too full for the runs its extents split into.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "resizer/errors.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ext2fs/ext_fixture.h"

namespace ext_resize_extents_test {

using resizer::Ext2fsProcessor;
using resizer::Ext4fsProcessor;
using resizer::ExtExtents;

const char kArgs[] = "-t ext4 -O ^resize_inode,^flex_bg,^has_journal -b 1024 -g 2048";

// Files of `blocks` blocks each written whole, then every fourth block of
// each punched out: the holes leave single free blocks between the runs,
// and the punches split leaves in half.
std::string Punched(const Testing::TempDir& dir, const std::vector<std::pair<std::string, unsigned int>>& files) {
  std::string commands;
  for (const auto& [name, blocks] : files) {
    const std::string data = dir.Join(name + ".bin");
    Testing::RunShell("head -c " + std::to_string(blocks * 1024ull) + " /dev/urandom > " + ExtTest::Quote(data));
    commands += "write " + data + " " + name + "\n";
  }
  for (const auto& [name, blocks] : files)
    for (unsigned int b = 1; b < blocks; b += 4)
      commands += "punch " + name + " " + std::to_string(b) + " " + std::to_string(b) + "\n";
  return commands;
}

struct Pair {
  std::unique_ptr<Testing::FileDisk> srcDisk, dstDisk;
  std::unique_ptr<Ext2fsProcessor> src, dst;
};

// The source, and a destination of the same size whose inode tables are 16
// times larger: they cover the start of every group's data.
Pair MakePair(const Testing::TempDir& dir) {
  // "late" starts so that its extents from about the 86th on lie under the
  // destination's second inode table: all in its second leaf, which is full.
  const std::string commands = Punched(dir, {{"pad", 1400}, {"early", 274}, {"late", 640}});
  const std::string from = ExtTest::MakeImage(dir, "src.img", 16, std::string(kArgs) + " -N 256", commands);
  const std::string to = ExtTest::MakeImage(dir, "dst.img", 16, std::string(kArgs) + " -N 4096");
  Pair p;
  p.srcDisk = ExtTest::OpenDisk(from);
  p.src = ExtTest::Open(p.srcDisk.get(), 4);
  p.src->ReadControlStructures(0, nullptr);
  p.src->FreeInodeBlocks(0, 0, false);
  p.src->FreeInodeBlocks(6, ~0ull, false);
  p.src->RemoveMetadataFromOwned();
  p.dstDisk = ExtTest::OpenDisk(to);
  p.dst = ExtTest::Open(p.dstDisk.get(), 4);
  p.dst->ReadControlStructures(1, nullptr);
  p.src->BuildResizePlan(*p.dst);
  return p;
}

std::vector<unsigned char> Record(Ext2fsProcessor& fs, unsigned int index) {
  std::vector<unsigned char> record(fs.InodeSize());
  fs.ReadInode(index, record.data());
  return record;
}

// Whether the rewriting in place that the copy does succeeds on every node
// of the inode's tree (on copies: nothing is written).
bool UpdatesInPlace(Ext4fsProcessor& fs, const std::vector<unsigned char>& record,
                    const std::vector<Ext4fsProcessor::IndirectBlockInfo>& tree) {
  try {
    std::vector<unsigned char> root(record.begin() + 40, record.begin() + 100);
    fs.UpdateExtents(reinterpret_cast<extfs::ext4_extent_header*>(root.data()), extfs::kExtentRootBytes);
    resizer::AlignedBuffer block;
    block.Allocate(fs.BlockSize(), 512);
    for (const auto& b : tree) {
      fs.ReadBlocks(b.block, 1, block.Data());
      fs.UpdateExtents(reinterpret_cast<extfs::ext4_extent_header*>(block.Data()), fs.BlockSize());
    }
  } catch (const Common::Error& e) {
    EXPECT_EQ(ResizerTest::TextOf(e), "Internal error: indirect block contents can't be remapped inplace");
    return false;
  }
  return true;
}

TEST(ExtResizeExtents, TreesThatDoNotFitTheirNodesAreRebuilt) {
  Testing::TempDir dir;
  Pair p = MakePair(dir);
  auto& fs = static_cast<Ext4fsProcessor&>(*p.src);

  // Before the decision: what the rule by packed node positions would say,
  // and what rewriting in place would do.
  struct Seen {
    unsigned int inode;
    bool byPosition, fits;
  };
  std::vector<Seen> seen;
  unsigned int partFull = 0;
  for (unsigned int i = 11; i < fs.InodeCount(); ++i) {
    if (!fs.InodeInUse().Get(i)) continue;
    const auto record = Record(fs, i);
    const auto& inode = *reinterpret_cast<const extfs::ext2_inode*>(record.data());
    if ((inode.i_flags.get() & extfs::kInodeExtents) == 0) continue;
    ExtExtents extents, remapped;
    std::vector<Ext4fsProcessor::IndirectBlockInfo> tree;
    fs.GetInodeLocationEx(extents, record.data(), tree);
    const unsigned int o = fs.RemapExtentCollection(extents, remapped);
    const unsigned long long m = extents.Count();
    unsigned int depth = 0;
    resizer::Extents2Blocks(m, fs.BlockSize(), depth);
    const unsigned long long u = depth > 0 ? (fs.BlockSize() - 12) / 12 : 4;
    const bool byPosition = tree.size() < resizer::Extents2Blocks(remapped.Count(), fs.BlockSize()) ||
                            (o != m && o / u != (m - 1) / u);
    seen.push_back({i, byPosition, UpdatesInPlace(fs, record, tree)});
    // Half-full leaves, as libext2fs and the kernel split them.
    if (tree.size() > resizer::Extents2Blocks(m, fs.BlockSize())) ++partFull;
  }
  ASSERT_GE(seen.size(), 3u);
  EXPECT_GE(partFull, 1u);
  // The fault the decision mends: a split the packed positions place in the
  // last node, while the real node has no room for it.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Seen& s) { return !s.byPosition && !s.fits; }));

  const unsigned long long freeBefore = p.dst->FreeBlockCount();
  const unsigned long long work = fs.FindFragmentedInodes();
  EXPECT_GT(work, 0u);
  for (const Seen& s : seen) {
    const unsigned int d = fs.RemapInode(s.inode);
    // Every inode left to the copy is rewritten there without a failure.
    EXPECT_EQ(fs.IsInodeFragmented(d), !s.fits) << s.inode;
  }
  EXPECT_TRUE(std::is_sorted(fs.FragmentedInodes().begin(), fs.FragmentedInodes().end()));
  // Rebuilt trees need no more blocks than they had.
  EXPECT_EQ(p.dst->FreeBlockCount(), freeBefore);

  // What the copy leaves: the leaves of rebuilt trees move unchanged, every
  // other node is rewritten in place.
  for (const Seen& s : seen) {
    const auto record = Record(fs, s.inode);
    ExtExtents extents;
    std::vector<Ext4fsProcessor::IndirectBlockInfo> tree;
    fs.GetInodeLocationEx(extents, record.data(), tree);
    for (const auto& b : tree) {
      if (!b.leaf) continue;
      EXPECT_EQ(fs.OwnedData().Get(b.block), !s.fits);
      EXPECT_EQ(fs.Rewrite().Get(b.block), s.fits);
    }
    if (s.fits) {
      extfs::ext2_inode copy;
      std::memcpy(&copy, record.data(), sizeof copy);
      fs.UpdateInode(&copy, s.inode);
    }
  }
}

TEST(ExtResizeExtents, RemappedExtentsSplitWhereTheirBlocksPart) {
  Testing::TempDir dir;
  Pair p = MakePair(dir);
  auto& fs = static_cast<Ext4fsProcessor&>(*p.src);
  // A run across blocks that stay and blocks that move splits into runs of
  // consecutive targets, in logical order, with the run's flag.
  const unsigned long long table = p.dst->GroupInodeTableBegin(1);
  resizer::ExtExtent e;
  unsigned long long first = 0;
  for (unsigned long long b = table + p.dst->InodeTableBlocks() - 8; b < table + p.dst->InodeTableBlocks(); ++b)
    if (fs.OwnedData().Get(b) && fs.OwnedData().Get(b + 1) && fs.OwnedData().Get(b + 2)) {
      first = b;
      break;
    }
  ASSERT_NE(first, 0u);
  e.logical = 100;
  e.physical = first;
  e.length = 3;
  e.uninitialized = true;
  ExtExtents runs;
  fs.RemapExtent(e, runs);
  ASSERT_GE(runs.Count(), 2u);
  unsigned long long logical = 100;
  for (const auto& r : runs.Items()) {
    EXPECT_EQ(r.logical, logical);
    EXPECT_TRUE(r.uninitialized);
    for (unsigned int k = 0; k < r.length; ++k) EXPECT_EQ(fs.RemapBlock(e.physical + (r.logical - 100) + k), r.physical + k);
    logical += r.length;
  }
  EXPECT_EQ(logical, 103u);
  // A damaged node is refused, not rewritten.
  std::vector<unsigned char> node(60, 0);
  EXPECT_INTERNAL(fs.UpdateExtents(reinterpret_cast<extfs::ext4_extent_header*>(node.data()), 60),
                  "Internal error: invalid extent header");
  // A leaf's extent of no blocks, which the walk lets by, is damage of the
  // node that holds it: the inode or the extent block, and the entry's byte.
  auto& header = *reinterpret_cast<extfs::ext4_extent_header*>(node.data());
  header.eh_magic.set(extfs::kExtentMagic);
  header.eh_entries.set(2);
  header.eh_max.set(4);
  auto* entries = reinterpret_cast<extfs::ext4_extent*>(node.data() + sizeof header);
  entries[0].ee_block.set(0);
  entries[0].ee_len.set(1);
  entries[0].ee_start_lo.set(static_cast<std::uint32_t>(first));
  entries[1].ee_block.set(7);
  const std::uint32_t recordBlock = 900;
  const unsigned long long entryByte = recordBlock * 1024ull + sizeof header + 12;
  EXPECT_DAMAGE(fs.UpdateExtents(&header, 60, Ext4fsProcessor::ExtentsPlace{"extent block", recordBlock, entryByte - 12}),
                resizer::CorruptInode::kCode, "I-node corrupted: extent block 900: extent 1 at logical block 7 holds no blocks",
                entryByte);
  const Ext4fsProcessor::ExtentsPlace root = fs.RootPlace(11);
  EXPECT_EQ(root.firstEntry, fs.InodeByte(11) + offsetof(extfs::ext2_inode, i_block) + sizeof header);
  EXPECT_DAMAGE(fs.UpdateExtents(&header, 60, root), resizer::CorruptInode::kCode,
                "I-node corrupted: inode 12: extent 1 at logical block 7 holds no blocks", root.EntryByte(1));
}

}  // namespace
