// The placement plan of an ext resize on sources mke2fs -d made, with
// destination geometries taken from fresh mke2fs images: where owned blocks
// and inode blocks go, which inode numbers they get, and what the plan calls
// used in the destination.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "resizer/errors.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ext2fs/ext_resize_fixture.h"

namespace ext_resize_plan_test {

using resizer::Ext2fsProcessor;
using Set = resizer::Ext2fsProcessor::PlanSet;

using ExtResizeTest::kFlex;
using ExtResizeTest::kNoFlex;

struct Side {
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<Ext2fsProcessor> fs;
};

// A checked source, its metadata and redundant inodes out of the owned set,
// as a resize starts.
Side OpenSource(const std::string& path) {
  Side s;
  s.disk = ExtTest::OpenDisk(path);
  s.fs = ExtTest::Open(s.disk.get(), 4);
  s.fs->ReadControlStructures(0, nullptr);
  s.fs->FreeInodeBlocks(0, s.fs->BadBlockCount(), false);
  s.fs->FreeInodeBlocks(6, ~0ull, false);
  s.fs->RemoveMetadataFromOwned();
  return s;
}

Side OpenDestination(const std::string& path) {
  Side s;
  s.disk = ExtTest::OpenDisk(path);
  s.fs = ExtTest::Open(s.disk.get(), 4);
  s.fs->ReadControlStructures(1, nullptr);
  return s;
}

std::vector<unsigned long long> OwnedBlocks(const Ext2fsProcessor& fs) {
  std::vector<unsigned long long> out;
  for (unsigned long long b = 0; b < fs.GetBlockCount(); ++b)
    if (fs.OwnedData().Get(b) || fs.Rewrite().Get(b)) out.push_back(b);
  return out;
}

std::vector<unsigned int> UsedInodes(const Ext2fsProcessor& fs) {
  std::vector<unsigned int> out;
  for (unsigned int i = 0; i < fs.InodeCount(); ++i)
    if (fs.InodeInUse().Get(i)) out.push_back(i);
  return out;
}

// The plan's own view of the destination agrees with what it remapped:
// the used blocks are the images of the owned blocks, the used inodes those
// of the inodes in use.
void ExpectDestinationAgrees(const Ext2fsProcessor& src, Ext2fsProcessor& dst,
                             const std::set<unsigned long long>& allocated = {}) {
  std::set<unsigned long long> images;
  for (unsigned long long b : OwnedBlocks(src)) {
    const unsigned long long to = src.RemapBlock(b);
    EXPECT_TRUE(images.insert(to).second) << "two blocks onto " << to;
    ASSERT_LT(to, dst.GetBlockCount());
    EXPECT_FALSE(dst.IsMetadataBlock(to)) << b << " -> " << to;
  }
  unsigned long long used = 0;
  for (unsigned long long d = 0; d < dst.GetBlockCount(); ++d) {
    if (dst.IsMetadataBlock(d)) continue;
    const bool u = src.DestBlockIsUsed(d);
    used += u ? 1 : 0;
    EXPECT_EQ(u, images.count(d) == 1 || allocated.count(d) == 1) << d;
  }
  EXPECT_EQ(used, images.size() + src.AllocatedDestBlocks());

  std::set<unsigned int> inodes;
  for (unsigned int i : UsedInodes(src)) {
    const unsigned int d = src.RemapInode(i);
    ASSERT_LT(d, dst.InodeCount());
    EXPECT_TRUE(inodes.insert(d).second) << "two inodes onto " << d;
  }
  for (unsigned int d = 0; d < dst.InodeCount(); ++d)
    EXPECT_EQ(src.DestInodeIsUsed(d), d < dst.LastReservedInode() || inodes.count(d) == 1) << d;
}

// A tree of files and directories, some large enough for index blocks.
std::string MakeTree(const Testing::TempDir& dir, unsigned int files) {
  const std::string root = dir.Join("tree");
  Testing::RunShell("rm -rf " + ExtTest::Quote(root) + " && mkdir -p " + ExtTest::Quote(root + "/a/b"));
  for (unsigned int i = 0; i < files; ++i) {
    const std::string name = root + (i % 3 == 0 ? "/a/f" : i % 3 == 1 ? "/a/b/f" : "/f") + std::to_string(i);
    Testing::RunShell("head -c " + std::to_string((i % 7) * 3000 + 1) + " /dev/urandom > " + ExtTest::Quote(name));
  }
  Testing::RunShell("head -c 600000 /dev/urandom > " + ExtTest::Quote(root + "/big"));
  return root;
}

TEST(ExtResizePlan, ToAnotherDiskEverythingIsPackedInOrder) {
  Testing::TempDir dir;
  const std::string tree = MakeTree(dir, 40);
  const std::string from = ExtTest::MakeImage(dir, "src.img", 16, std::string(kFlex) + " -d " + ExtTest::Quote(tree));
  const std::string to = ExtTest::MakeImage(dir, "dst.img", 16, kFlex);
  Side src = OpenSource(from);
  Side dst = OpenDestination(to);
  dst.fs->SetAxisOffset(src.fs->GetBlockCount());
  src.fs->BuildResizePlan(*dst.fs);
  const Ext2fsProcessor& s = *src.fs;
  const unsigned long long offset = dst.fs->AxisOffset();

  const auto owned = OwnedBlocks(s);
  EXPECT_EQ(s.PlanCount(Set::DI), 0u);
  EXPECT_EQ(s.PlanCount(Set::II), 0u);
  EXPECT_EQ(s.PlanCount(Set::ID), 0u);
  EXPECT_EQ(s.PlanCount(Set::DU), owned.size());
  // Every owned block goes, in order, to the lowest free data blocks.
  for (std::size_t k = 0; k < owned.size(); ++k) {
    EXPECT_EQ(s.RemapBlock(owned[k]), s.PlanFind(Set::FD, k) - offset) << owned[k];
    if (k > 0) {
      EXPECT_LT(s.RemapBlock(owned[k - 1]), s.RemapBlock(owned[k]));
    }
  }
  // Every used inode block onto the destination's inode tables, in order.
  const unsigned int ipb = s.BlockSize() / s.InodeSize();
  std::vector<unsigned int> blocks;
  for (unsigned int i : UsedInodes(s))
    if (i / ipb >= s.ReservedInodeBlockCount() && (blocks.empty() || blocks.back() != i / ipb)) blocks.push_back(i / ipb);
  EXPECT_EQ(s.PlanCount(Set::IU), blocks.size());
  for (unsigned int i : UsedInodes(s)) {
    const unsigned int d = s.RemapInode(i);
    EXPECT_EQ(d % ipb, i % ipb);
    if (i / ipb < s.ReservedInodeBlockCount()) {
      EXPECT_EQ(d, i);
      continue;
    }
    const auto rank = std::lower_bound(blocks.begin(), blocks.end(), i / ipb) - blocks.begin();
    EXPECT_EQ(d / ipb, s.ReservedInodeBlockCount() + rank) << i;
  }
  ExpectDestinationAgrees(s, *dst.fs);

  // A block released after all is free again.
  const unsigned long long image = s.RemapBlock(owned.back());
  const unsigned long long freeBefore = dst.fs->FreeBlockCount();
  src.fs->ReleaseDestBlocks(&image, 1);
  EXPECT_FALSE(s.DestBlockIsUsed(image));
  EXPECT_EQ(dst.fs->FreeBlockCount(), freeBefore + 1);
  EXPECT_INTERNAL(src.fs->ReleaseDestBlocks(&image, 1), "Internal error: released block is not in use");

  // Allocation continues after the targets the copy took; past the free
  // data blocks there is nothing (no inode block shares a position).
  const unsigned long long left = s.PlanCount(Set::FD) - owned.size();
  std::vector<unsigned long long> out(left);
  src.fs->AllocateDestBlocks(out.data(), static_cast<unsigned int>(left));
  EXPECT_EQ(out.front(), s.PlanFind(Set::FD, owned.size()) - offset);
  EXPECT_EQ(out.back(), s.PlanFind(Set::FD, s.PlanCount(Set::FD) - 1) - offset);
  unsigned long long one = 0;
  EXPECT_INTERNAL(src.fs->AllocateDestBlocks(&one, 1), "Internal error: allocation failed");
}

TEST(ExtResizePlan, GrowingInPlaceRenumbersNothing) {
  Testing::TempDir dir;
  const std::string tree = MakeTree(dir, 40);
  const std::string from = ExtTest::MakeImage(dir, "src.img", 16, std::string(kNoFlex) + " -d " + ExtTest::Quote(tree));
  const std::string to = ExtTest::MakeImage(dir, "dst.img", 24, kNoFlex);
  Side src = OpenSource(from);
  Side dst = OpenDestination(to);
  ASSERT_EQ(dst.fs->DescriptorBlocks(), src.fs->DescriptorBlocks());
  src.fs->BuildResizePlan(*dst.fs);
  const Ext2fsProcessor& s = *src.fs;
  for (Set set : {Set::DI, Set::DU, Set::ID, Set::IU}) EXPECT_EQ(s.PlanCount(set), 0u);
  EXPECT_GT(s.PlanCount(Set::II), 0u);
  for (unsigned long long b : OwnedBlocks(s)) EXPECT_EQ(s.RemapBlock(b), b);
  for (unsigned int i : UsedInodes(s)) EXPECT_EQ(s.RemapInode(i), i);
  ExpectDestinationAgrees(s, *dst.fs);
  EXPECT_INTERNAL(s.RemapBlock(0), "Internal error: invalid block in Ext2fsProcessor::RemapBlock");
  EXPECT_INTERNAL(s.RemapInode(s.InodeCount()), "Internal error: invalid inode in InodeSrc2Int");
}

// Files that fill inode blocks half: every other one removed.
std::string HalfFreeInodes(const Testing::TempDir& dir, const std::string& args) {
  const std::string root = dir.Join("many");
  Testing::RunShell("rm -rf " + ExtTest::Quote(root) + " && mkdir " + ExtTest::Quote(root));
  std::string commands;
  for (unsigned int i = 0; i < 60; ++i) {
    Testing::RunShell("echo " + std::to_string(i) + " > " + ExtTest::Quote(root + "/f" + std::to_string(i)));
    if (i % 2 == 1) commands += "rm /f" + std::to_string(i) + "\n";
  }
  return ExtTest::MakeImage(dir, "src.img", 16, args + " -N 2048 -d " + ExtTest::Quote(root), commands);
}

TEST(ExtResizePlan, ShrinkingPutsOverflowInodesIntoFreeSlots) {
  Testing::TempDir dir;
  const std::string from = HalfFreeInodes(dir, kNoFlex);
  const std::string to = ExtTest::MakeImage(dir, "dst.img", 12, std::string(kNoFlex) + " -N 48");
  Side src = OpenSource(from);
  Side dst = OpenDestination(to);
  ASSERT_EQ(dst.fs->InodeCount(), 48u);
  src.fs->BuildResizePlan(*dst.fs);
  const Ext2fsProcessor& s = *src.fs;
  // Intermediate numbers: those in use, and the overflow ones in their order.
  std::set<unsigned int> taken;
  std::vector<unsigned int> overflow;
  for (unsigned int i : UsedInodes(s)) {
    const unsigned int m = s.InodeSrc2Int(i);
    EXPECT_EQ(s.InodeInt2Src(m), i);
    if (m < dst.fs->InodeCount())
      taken.insert(m);
    else
      overflow.push_back(i);
  }
  ASSERT_FALSE(overflow.empty());
  std::vector<unsigned int> freeSlots;
  for (unsigned int m = 0; m < dst.fs->InodeCount(); ++m)
    if (taken.count(m) == 0) freeSlots.push_back(m);
  ASSERT_GE(freeSlots.size(), overflow.size());
  EXPECT_EQ(s.PlanOverflowLimit(), freeSlots[overflow.size() - 1] + 1);
  // The k-th overflow inode takes the k-th free slot: it lands where the
  // slot's block goes, at the slot's position in it.
  const unsigned int ipb = s.BlockSize() / s.InodeSize();
  std::map<unsigned int, unsigned int> blockOf;  // intermediate block -> destination block, as the others show it
  for (unsigned int i : UsedInodes(s))
    if (s.InodeSrc2Int(i) < dst.fs->InodeCount()) blockOf[s.InodeSrc2Int(i) / ipb] = s.RemapInode(i) / ipb;
  unsigned int shared = 0;
  for (std::size_t k = 0; k < overflow.size(); ++k) {
    const unsigned int d = s.RemapInode(overflow[k]);
    EXPECT_EQ(d % ipb, freeSlots[k] % ipb);
    const auto it = blockOf.find(freeSlots[k] / ipb);
    if (it == blockOf.end()) continue;
    EXPECT_EQ(d / ipb, it->second) << k;
    ++shared;
  }
  EXPECT_GT(shared, 0u);
  ExpectDestinationAgrees(s, *dst.fs);

  // Too few slots.
  const std::string tiny = ExtTest::MakeImage(dir, "tiny.img", 4, std::string(kNoFlex) + " -N 16");
  Side small = OpenDestination(tiny);
  ASSERT_LT(small.fs->InodeCount(), UsedInodes(*src.fs).size());
  Side again = OpenSource(from);
  again.fs->BuildResizePlan(*small.fs);
  bool refused = false;
  for (unsigned int i : UsedInodes(*again.fs)) {
    try {
      (void)again.fs->RemapInode(i);
    } catch (const Common::Error& e) {
      EXPECT_EQ(ResizerTest::TextOf(e), "Internal error: invalid calculated inode in RemapInode #1");
      refused = true;
      break;
    }
  }
  EXPECT_TRUE(refused);
}

// A source with its inode tables packed in group 0 and nearly every inode
// in use, relaid with a table at the start of every group: the displaced
// blocks under the new tables outnumber the free data blocks, so some trade
// places with inode blocks.
TEST(ExtResizePlan, DisplacedBlocksTradePlacesWithInodeBlocks) {
  Testing::TempDir dir;
  const std::string from = ExtResizeTest::MakeCrowdedSource(dir);
  const std::string to = ExtTest::MakeImage(dir, "dst.img", 16, std::string(kNoFlex) + " -N 512");

  Side src = OpenSource(from);
  Side dst = OpenDestination(to);
  src.fs->BuildResizePlan(*dst.fs);
  const Ext2fsProcessor& s = *src.fs;
  const unsigned long long di = s.PlanCount(Set::DI), fd = s.PlanCount(Set::FD), id = s.PlanCount(Set::ID);
  ASSERT_LT(fd, di);
  ASSERT_GE(fd + id, di + s.PlanCount(Set::DU));
  EXPECT_EQ(s.PlanExchangeLimit(), fd);
  for (unsigned long long k = 0; k < di - fd; ++k) {
    const unsigned long long inodeBlock = s.PlanFind(Set::ID, k);
    const unsigned long long displaced = s.PlanFind(Set::DI, fd + k);
    EXPECT_EQ(s.RemapBlock(inodeBlock), displaced) << k;
    EXPECT_EQ(s.RemapBlock(displaced), inodeBlock) << k;
  }
  // The rest of the ID blocks only give up their place.
  if (di - fd < id) {
    EXPECT_INTERNAL(s.RemapBlock(s.PlanFind(Set::ID, di - fd)), "Internal error: invalid block after remap");
  }
  ExpectDestinationAgrees(s, *dst.fs);

  // Allocation goes on within ID, after the blocks the copy took.
  const unsigned long long left = fd + id - di - s.PlanCount(Set::DU);
  if (left > 0) {
    std::vector<unsigned long long> out(left);
    src.fs->AllocateDestBlocks(out.data(), static_cast<unsigned int>(left));
    EXPECT_EQ(out.back(), s.PlanFind(Set::ID, id - 1));
  }
  unsigned long long one = 0;
  EXPECT_INTERNAL(src.fs->AllocateDestBlocks(&one, 1), "Internal error: allocation failed");
}

// A roomy relayout: the allocator hands out the free data blocks, then the
// positions of inode blocks that the copy empties.
TEST(ExtResizePlan, AllocationRunsPastFreeBlocksIntoInodeBlocks) {
  Testing::TempDir dir;
  const std::string tree = MakeTree(dir, 30);
  const std::string from =
      ExtTest::MakeImage(dir, "src.img", 16, std::string(kFlex) + " -N 512 -d " + ExtTest::Quote(tree));
  const std::string to = ExtTest::MakeImage(dir, "dst.img", 16, std::string(kNoFlex) + " -N 512");
  Side src = OpenSource(from);
  Side dst = OpenDestination(to);
  src.fs->BuildResizePlan(*dst.fs);
  Ext2fsProcessor& s = *src.fs;
  const unsigned long long fd = s.PlanCount(Set::FD), id = s.PlanCount(Set::ID);
  const unsigned long long taken = s.PlanCount(Set::DI) + s.PlanCount(Set::DU);
  ASSERT_GT(id, 2u);
  ASSERT_LT(taken, fd);
  const unsigned long long freeBefore = dst.fs->FreeBlockCount();
  std::vector<unsigned long long> out(fd - taken + 2);
  s.AllocateDestBlocks(out.data(), static_cast<unsigned int>(out.size()));
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  std::set<unsigned long long> got(out.begin(), out.end());
  EXPECT_EQ(got.count(s.PlanFind(Set::ID, 0)), 1u);
  EXPECT_EQ(got.count(s.PlanFind(Set::ID, 1)), 1u);
  EXPECT_EQ(got.count(s.PlanFind(Set::FD, taken)), 1u);
  EXPECT_EQ(dst.fs->FreeBlockCount(), freeBefore - out.size());
  EXPECT_EQ(s.AllocatedDestBlocks(), out.size());
  ExpectDestinationAgrees(s, *dst.fs, got);
  std::vector<unsigned long long> more(id - 1);
  EXPECT_INTERNAL(s.AllocateDestBlocks(more.data(), static_cast<unsigned int>(more.size())),
                  "Internal error: allocation failed");
}

}  // namespace
