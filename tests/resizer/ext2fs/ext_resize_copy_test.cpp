// The rewriting and copying of a resize, run by hand onto a fresh image on
// another disk: blocks through ReadAndUpdateBlocks, inode records through
// CopyInodes, rebuilt extent trees through FixAfterResize, and the bitmaps
// from the plan's own account of what is used. e2fsck and the files'
// digests then judge the copy.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/errors.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ext2fs/ext_resize_fixture.h"

namespace ext_resize_copy_test {

using resizer::Ext2fsProcessor;

// Writes the blocks of `list` through ReadAndUpdateBlocks, a batch at a time.
void CopyBlocks(Ext2fsProcessor& src, Ext2fsProcessor& dst, std::vector<unsigned long long> list,
                std::size_t batch = 64) {
  if (list.empty()) return;
  batch = std::min(batch, list.size());
  resizer::AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(batch) * src.BlockSize(), 4096);
  for (std::size_t at = 0; at < list.size(); at += batch) {
    const unsigned long long n = std::min<std::size_t>(batch, list.size() - at);
    src.ReadAndUpdateBlocks(list.data() + at, n, buffer.Data());
    dst.WriteBlocks(list.data() + at, n, buffer.Data());
  }
}

// The inode records through CopyInodes over a copy queue of small parts,
// then the reserved inodes.
void CopyAllInodes(Ext2fsProcessor& src, Ext2fsProcessor& dst, Fdisk::SimpleDisk* sourceDisk) {
  dst.ResetReservedInodeBlocks();
  for (unsigned int g = 0; g < dst.GroupCount(); ++g) dst.SetGroupUsedDirsCount(g, 0);
  std::vector<unsigned long long> inodes;
  for (unsigned int i = 0; i < src.InodeCount(); ++i)
    if (src.InodeInUse().Get(i)) inodes.push_back(i);
  std::stable_sort(inodes.begin(), inodes.end(),
                   [&](unsigned long long a, unsigned long long b) { return src.RemapInode(a) < src.RemapInode(b); });
  const unsigned int bs = src.BlockSize();
  const unsigned long long capacity = 8;  // small: the queue's parts fill and turn over
  resizer::AlignedBuffer data, read;
  data.Allocate(capacity * bs, 4096);
  read.Allocate(bs, 4096);
  std::vector<unsigned long long> numbers(capacity);
  {
    resizer::BlockCopyQueue queue(numbers.data(), capacity, data.Data(), &dst, sourceDisk, 1);
    unsigned int count = static_cast<unsigned int>(inodes.size());
    while (count > 0) {
      const unsigned int before = count;
      src.CopyInodes(queue, inodes.data(), count, read.Data());
      EXPECT_LT(count, before);
      if (count == before) return;
    }
    queue.Finish();
  }
  for (unsigned int j = 0; j < dst.ReservedInodeBlockCount(); ++j) {
    const unsigned long long t = dst.GroupInodeTableBegin(j / dst.InodeTableBlocks()) + j % dst.InodeTableBlocks();
    resizer::AlignedBuffer one;
    one.Allocate(bs, 4096);
    std::memcpy(one.Data(), dst.ReservedInodeBlocks() + static_cast<std::size_t>(j) * bs, bs);
    dst.WriteBlocks(&t, 1, one.Data());
  }
}

// The destination's bitmaps, counts, unused inode-table blocks (zeroed),
// superblocks and descriptors from the plan's account of what is used.
// Answers the free inodes.
unsigned long long WriteLayout(Ext2fsProcessor& src, Ext2fsProcessor& dst) {
  const unsigned int bs = src.BlockSize();
  const unsigned int ipb = bs / dst.InodeSize();
  resizer::AlignedBuffer bits, zeros;
  bits.Allocate(2ull * bs, 4096);
  zeros.Allocate(bs, 4096);
  std::memset(zeros.Data(), 0, bs);
  unsigned long long freeBlocks = 0, freeInodesTotal = 0;
  for (unsigned int g = 0; g < dst.GroupCount(); ++g) {
    unsigned char* blockBits = bits.Data();
    unsigned char* inodeBits = bits.Data() + bs;
    dst.BuildDefaultBlockBitmap(g, blockBits);
    const unsigned long long start = dst.GroupStart(g);
    const unsigned long long length = std::min<unsigned long long>(dst.BlocksPerGroup(), dst.GetBlockCount() - start);
    unsigned int freeHere = 0, freeInodes = 0;
    for (unsigned long long j = 0; j < length; ++j) {
      if ((blockBits[j >> 3] >> (j & 7)) & 1) continue;
      if (src.DestBlockIsUsed(start + j))
        blockBits[j >> 3] |= static_cast<unsigned char>(1u << (j & 7));
      else
        ++freeHere;
    }
    std::memset(inodeBits, 0xFF, bs);
    for (unsigned int j = 0; j < dst.InodesPerGroup(); ++j)
      if (!src.DestInodeIsUsed(g * dst.InodesPerGroup() + j)) {
        inodeBits[j >> 3] &= static_cast<unsigned char>(~(1u << (j & 7)));
        ++freeInodes;
      }
    for (unsigned int k = 0; k < dst.InodeTableBlocks(); ++k) {
      const unsigned int first = g * dst.InodesPerGroup() + k * ipb;
      bool any = first / ipb < dst.ReservedInodeBlockCount();
      for (unsigned int j = 0; j < ipb && !any; ++j) any = src.DestInodeIsUsed(first + j);
      const unsigned long long t = dst.GroupInodeTableBegin(g) + k;
      if (!any) dst.WriteBlocks(&t, 1, zeros.Data());
    }
    const unsigned long long where[2] = {dst.GroupBlockBitmap(g), dst.GroupInodeBitmap(g)};
    dst.WriteBlocks(&where[0], 1, blockBits);
    dst.WriteBlocks(&where[1], 1, inodeBits);
    dst.SetGroupFreeBlocksCount(g, freeHere);
    dst.SetGroupFreeInodesCount(g, freeInodes);
    freeBlocks += freeHere;
    freeInodesTotal += freeInodes;
  }
  dst.SbSetFreeBlockCount(freeBlocks);
  resizer::AlignedBuffer head;
  head.Allocate((dst.DescriptorBlocks() + 2ull) * bs, 4096);
  for (unsigned int g = 0; g < dst.GroupCount(); ++g) {
    const unsigned int n = dst.PrepareSuperblock(g, head.Data());
    if (n > 0)
      dst.Write(dst.GroupStart(g) * dst.GetBlockSectors(), static_cast<unsigned long long>(n) * dst.GetBlockSectors(),
                head.Data());
  }
  // What metadata_csum keeps over the layout just written.
  dst.SealMetadataChecksums();
  return freeInodesTotal;
}

// The copy of everything the source owns onto `dst` on another disk.
unsigned long long CopyByHand(Ext2fsProcessor& src, Ext2fsProcessor& dst, Fdisk::SimpleDisk* sourceDisk,
                              std::size_t& rebuilt) {
  src.FindFragmentedInodes();
  auto* ext4 = dynamic_cast<resizer::Ext4fsProcessor*>(&src);
  rebuilt = ext4 != nullptr ? ext4->FragmentedInodes().size() : 0;
  std::vector<unsigned long long> owned;
  for (unsigned long long b = 1; b < src.GetBlockCount(); ++b)
    if (src.OwnedData().Get(b) || src.Rewrite().Get(b)) owned.push_back(b);
  CopyBlocks(src, dst, owned);
  CopyAllInodes(src, dst, sourceDisk);
  src.FixAfterResize();
  return WriteLayout(src, dst);
}

// The same on one disk, in the order that reads every block before its
// place is written: the blocks under the new inode tables (with the inode
// blocks they trade places with), the inodes, the other displaced blocks,
// then the blocks that stay but name others.
unsigned long long CopyInPlaceByHand(Ext2fsProcessor& src, Ext2fsProcessor& dst, Fdisk::SimpleDisk* disk) {
  using Set = Ext2fsProcessor::PlanSet;
  src.FindFragmentedInodes();
  std::vector<unsigned long long> list;
  const unsigned long long di = src.PlanCount(Set::DI), l = src.PlanExchangeLimit();
  for (unsigned long long k = 0; k < di; ++k) {
    list.push_back(src.PlanFind(Set::DI, k));
    if (k >= l) list.push_back(src.PlanFind(Set::ID, k - l));
  }
  std::sort(list.begin(), list.end());
  // One batch: both blocks of a pair are read before either is written.
  CopyBlocks(src, dst, list, list.size());
  CopyAllInodes(src, dst, disk);
  list.clear();
  for (unsigned long long k = 0; k < src.PlanCount(Set::DU); ++k) list.push_back(src.PlanFind(Set::DU, k));
  CopyBlocks(src, dst, list);
  list.clear();
  for (unsigned long long b = 1; b < src.GetBlockCount(); ++b)
    if (src.Rewrite().Get(b) && b < dst.GetBlockCount() && !dst.IsMetadataBlock(b)) list.push_back(b);
  CopyBlocks(src, dst, list);
  src.FixAfterResize();
  return WriteLayout(src, dst);
}

struct Recipe {
  const char* name;
  int type;
  const char* args;
  const char* destination;  // what mke2fs makes the destination with
  bool rebuilds;            // whether some extent tree must be rebuilt
  int destinationType = 0;  // 0: the source's
  const char* tune = "";     // tune2fs options applied to the source
};

class ExtResizeCopy : public ::testing::TestWithParam<Recipe> {};

TEST_P(ExtResizeCopy, OntoAnotherDiskChecksCleanWithTheSameFiles) {
  const Recipe& r = GetParam();
  Testing::TempDir dir;
  const std::string tree = dir.Join("tree");
  Testing::RunShell("mkdir -p " + ExtTest::Quote(tree + "/d/e") + " && cd " + ExtTest::Quote(tree) +
                    " && head -c 300000 /dev/urandom > d/big && head -c 5000 /dev/urandom > d/e/small"
                    " && echo hi > top && ln d/e/small d/link && ln -s top sym && setfattr -n user.k -v "
                    "$(head -c 300 /dev/zero | tr '\\0' v) top 2>/dev/null; for i in $(seq 1 150); do echo $i > "
                    "d/e/f$i; done");
  const std::string data = dir.Join("frag.bin");
  Testing::RunShell("head -c 400000 /dev/urandom > " + ExtTest::Quote(data));
  // Every file written before any punch, so that no file fills another's
  // holes: "frag" then has many short extents, and each "four" file four
  // extents in its inode, the last one longer than a destination group.
  const std::string small = dir.Join("four.bin");
  Testing::RunShell("head -c 700000 /dev/urandom > " + ExtTest::Quote(small));
  std::string commands = "write " + data + " frag\n", punches;
  for (unsigned int b = 1; b < 390; b += 3) punches += "punch frag " + std::to_string(b) + " " + std::to_string(b) + "\n";
  for (unsigned int f = 0; f < 3; ++f) {
    const std::string name = "four" + std::to_string(f);
    commands += "write " + small + " " + name + "\n";
    for (unsigned int b : {10u, 20u, 30u}) punches += "punch " + name + " " + std::to_string(b) + " " + std::to_string(b) + "\n";
  }
  commands += punches;
  const std::string from = ExtTest::MakeImage(dir, "src.img", 16, std::string(r.args) + " -d " + ExtTest::Quote(tree),
                                              commands);
  if (*r.tune != '\0') Testing::RunShell("tune2fs " + std::string(r.tune) + " " + ExtTest::Quote(from) + " >/dev/null");
  const std::string to = ExtTest::MakeImage(dir, "dst.img", 16, r.destination);
  const std::string before = Testing::Capture("b2sum < " + ExtTest::Quote(from));
  unsigned long long freeInodes = 0;
  std::size_t rebuilt = 0;
  {
    auto srcDisk = ExtTest::OpenDisk(from);
    auto dstDisk = ExtTest::OpenDisk(to);
    auto src = ExtTest::Open(srcDisk.get(), r.type);
    auto dst = ExtTest::Open(dstDisk.get(), r.destinationType != 0 ? r.destinationType : r.type);
    src->ReadControlStructures(0, nullptr);
    src->FreeInodeBlocks(0, src->BadBlockCount(), false);
    src->FreeInodeBlocks(6, ~0ull, false);
    // Onto ext2 the journal is not carried over.
    if (src->JournalInodeIndex() >= 0 && dst->FSType() == FsType::kExt2)
      src->FreeInodeBlocks(static_cast<unsigned int>(src->JournalInodeIndex()), src->JournalTotalBlocks(), false);
    src->RemoveMetadataFromOwned();
    dst->ReadControlStructures(1, nullptr);
    dst->SetAxisOffset(src->GetBlockCount());
    src->BuildResizePlan(*dst);
    try {
      freeInodes = CopyByHand(*src, *dst, srcDisk.get(), rebuilt);
    } catch (const Common::Error& e) {
      FAIL() << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
    }
  }
  if (r.rebuilds) {
    EXPECT_GT(rebuilt, 0u);
  }
  int status = 0;
  // The superblock's free inode count is the driver's to write.
  Testing::Capture("debugfs -w -R 'ssv free_inodes_count " + std::to_string(freeInodes) + "' " + ExtTest::Quote(to) +
                   " 2>&1");
  const std::string check = Testing::Capture("e2fsck -fn " + ExtTest::Quote(to) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  const std::string files = ExtTest::FileHashes(dir, from, dir.Join("a"));
  EXPECT_NE(files.find("./d/big"), std::string::npos) << files;
  EXPECT_NE(files.find("./frag"), std::string::npos) << files;
  EXPECT_EQ(ExtTest::FileHashes(dir, to, dir.Join("b")), files);
  if (r.destinationType == 6 && r.type != 6) {
    // The journal in inode 8 arrives as a zeroed record.
    auto disk = ExtTest::OpenDisk(to);
    auto copy = ExtTest::Open(disk.get(), 6);
    copy->ReadControlStructures(1, nullptr);
    std::vector<unsigned char> record(copy->InodeSize());
    copy->ReadInode(7, record.data());
    EXPECT_EQ(std::count(record.begin(), record.end(), 0), static_cast<long>(record.size()));
  }
  // Another disk: the source is only read.
  EXPECT_EQ(Testing::Capture("b2sum < " + ExtTest::Quote(from)), before);
}

INSTANTIATE_TEST_SUITE_P(Recipes, ExtResizeCopy,
                         ::testing::Values(Recipe{"ext2", 6, "-t ext2 -b 1024 -g 2048",
                                                  "-t ext2 -O ^resize_inode -b 1024 -g 2048", false},
                                           Recipe{"ext4", 4, "-t ext4 -O ^has_journal -b 1024 -g 2048",
                                                  "-t ext4 -O ^has_journal,^resize_inode -b 1024 -g 2048", false},
                                           // Without metadata checksums, as older ext4 volumes are.
                                           Recipe{"ext4_no_csum", 4, "-t ext4 -O ^metadata_csum,^has_journal -b 1024 -g 2048",
                                                  "-t ext4 -O ^metadata_csum,^has_journal,^resize_inode -b 1024 -g 2048",
                                                  false},
                                           // Group metadata every 256 blocks cuts runs apart.
                                           Recipe{"ext4_small_groups", 4, "-t ext4 -O ^has_journal -b 1024 -g 2048",
                                                  "-t ext4 -O ^has_journal,^resize_inode,^flex_bg -b 1024 -g 256",
                                                  true},
                                           // The journal inode arrives zeroed, its blocks free.
                                           Recipe{"ext3_to_ext2", 5, "-t ext3 -b 1024 -g 2048",
                                                  "-t ext2 -O ^resize_inode -b 1024 -g 2048", false, 6},
                                           // Files mapped by blocks on a volume that got extents later: their
                                           // indirect blocks are rewritten as block maps.
                                           Recipe{"ext4_block_mapped", 4,
                                                  "-t ext4 -O ^metadata_csum,^has_journal,^extent,^64bit -b 1024 -g 2048",
                                                  "-t ext4 -O ^metadata_csum,^has_journal,^resize_inode,^64bit -b 1024 "
                                                  "-g 2048",
                                                  false, 0, "-O extent"}),
                         [](const ::testing::TestParamInfo<Recipe>& p) { return std::string(p.param.name); });

}  // namespace

namespace ext_resize_copy_test {

// The crowded source relaid in place: blocks under the new inode tables
// trade places with inode blocks, whose records CopyInodes then reads
// where they went.
TEST(ExtResizeCopyInPlace, ExchangedInodeBlocksAreReadWhereTheyWent) {
  Testing::TempDir dir;
  const std::string from = ExtResizeTest::MakeCrowdedSource(dir);
  const std::string layout = ExtTest::MakeImage(dir, "layout.img", 16, std::string(ExtResizeTest::kNoFlex) + " -N 512");
  const std::string files = ExtTest::FileHashes(dir, from, dir.Join("a"));
  unsigned long long freeInodes = 0;
  {
    auto disk = ExtTest::OpenDisk(from);
    auto layoutDisk = ExtTest::OpenDisk(layout);
    auto src = ExtTest::Open(disk.get(), 4);
    auto dst = ExtTest::Open(layoutDisk.get(), 4);
    src->ReadControlStructures(0, nullptr);
    src->FreeInodeBlocks(0, 0, false);
    src->FreeInodeBlocks(6, ~0ull, false);
    src->RemoveMetadataFromOwned();
    dst->ReadControlStructures(1, nullptr);
    // The new layout, written over the source.
    dst->SetPlacement(disk.get(), 512, 0, disk->GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
    src->BuildResizePlan(*dst);
    ASSERT_LT(src->PlanExchangeLimit(), src->PlanCount(Ext2fsProcessor::PlanSet::DI));
    try {
      freeInodes = CopyInPlaceByHand(*src, *dst, disk.get());
    } catch (const Common::Error& e) {
      FAIL() << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
    }
  }
  Testing::Capture("debugfs -w -R 'ssv free_inodes_count " + std::to_string(freeInodes) + "' " + ExtTest::Quote(from) +
                   " 2>&1");
  int status = 0;
  const std::string check = Testing::Capture("e2fsck -fn " + ExtTest::Quote(from) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_NE(files.find("./big"), std::string::npos);
  EXPECT_EQ(ExtTest::FileHashes(dir, from, dir.Join("b")), files);
  // The new layout is the one mke2fs made.
  EXPECT_EQ(ExtTest::DumpGroups(from).size(), ExtTest::DumpGroups(layout).size());
  EXPECT_EQ(ExtTest::DumpGroups(from)[1].tableFirst, ExtTest::DumpGroups(layout)[1].tableFirst);
}

TEST(ExtResizeRewrite, ADirectoryBlockThatNoLongerEndsAtItsEndIsRefused) {
  Testing::TempDir dir;
  const std::string from = ExtTest::MakeImage(dir, "src.img", 8, "-t ext2 -b 1024", "mkdir d\nwrite /dev/null d/f");
  const std::string to = ExtTest::MakeImage(dir, "dst.img", 8, "-t ext2 -O ^resize_inode -b 1024");
  auto srcDisk = ExtTest::OpenDisk(from);
  auto dstDisk = ExtTest::OpenDisk(to);
  auto src = ExtTest::Open(srcDisk.get(), 6);
  auto dst = ExtTest::Open(dstDisk.get(), 6);
  src->ReadControlStructures(0, nullptr);
  src->RemoveMetadataFromOwned();
  dst->ReadControlStructures(1, nullptr);
  dst->SetAxisOffset(src->GetBlockCount());
  src->BuildResizePlan(*dst);
  std::vector<unsigned char> record(src->InodeSize());
  src->ReadInode(1, record.data());
  resizer::ExtExtents root;
  src->GetInodeLocation(root, *reinterpret_cast<const extfs::ext2_inode*>(record.data()));
  ASSERT_EQ(root.Count(), 1u);
  const unsigned long long block = root[0].physical;
  resizer::AlignedBuffer buffer;
  buffer.Allocate(1024, 4096);

  // Intact, every entry names its inode's new number.
  unsigned long long list = block;
  src->ReadAndUpdateBlocks(&list, 1, buffer.Data());
  EXPECT_EQ(list, src->RemapBlock(block));
  resizer::AlignedBuffer read;
  read.Allocate(1024, 4096);
  src->ReadBlocks(block, 1, read.Data());
  std::vector<unsigned char> original(read.Data(), read.Data() + 1024);
  for (unsigned int at = 0; at < 1024;) {
    const unsigned int number = Common::LoadLE32(original.data() + at);
    if (number != 0) {
      EXPECT_EQ(Common::LoadLE32(buffer.Data() + at), src->RemapInode(number - 1) + 1) << at;
    }
    at += Common::LoadLE16(original.data() + at + 4);
  }

  // The last entry four bytes short of the block's end.
  unsigned int last = 0;
  for (unsigned int at = 0; at < 1024; at += Common::LoadLE16(original.data() + at + 4)) last = at;
  Common::StoreLE16(original.data() + last + 4, static_cast<std::uint16_t>(Common::LoadLE16(original.data() + last + 4) - 4));
  std::memcpy(buffer.Data(), original.data(), 1024);
  src->Write(block * src->GetBlockSectors(), src->GetBlockSectors(), buffer.Data());
  list = block;
  // The volume changed since the check: damage of the block, at the four
  // bytes the shortened entry left after it.
  EXPECT_DAMAGE(src->ReadAndUpdateBlocks(&list, 1, buffer.Data()), resizer::CorruptDirectory::kCode,
                "Directory corrupted: directory block " + std::to_string(block) +
                    ": entry at byte 1020: 4 bytes left for it, changed since the check",
                block * 1024 + 1020);
  // An entry whose length runs past the block.
  Common::StoreLE16(original.data() + last + 4, static_cast<std::uint16_t>(1024 - last + 4));
  std::memcpy(buffer.Data(), original.data(), 1024);
  src->Write(block * src->GetBlockSectors(), src->GetBlockSectors(), buffer.Data());
  list = block;
  EXPECT_DAMAGE(src->ReadAndUpdateBlocks(&list, 1, buffer.Data()), resizer::CorruptDirectory::kCode,
                "Directory corrupted: directory block " + std::to_string(block) + ": entry at byte " +
                    std::to_string(last) + ": record length " + std::to_string(1024 - last + 4) + " for " +
                    std::to_string(1024 - last) + " bytes left, changed since the check",
                block * 1024 + last);
}

}  // namespace
