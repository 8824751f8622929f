// Allocators and block maps at the object level, on volumes mke2fs made:
// blocks and inodes taken and given back across groups (uninitialised ones
// included) until the volume is full, indirect maps grown through the
// double and triple levels, extent trees grown to depth 2 by fragmenting
// allocations and freed in the middle and at the ends. After each step the
// volume is flushed and e2fsck -fn must find nothing, and the free counts
// and group flags must equal dumpe2fs.

#include <gtest/gtest.h>

#include <cstring>

#include "file/file_error.h"
#include "file/filesys/extfs/extfs_allocator.h"
#include "file/filesys/extfs/extfs_extents.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/extfs/extfs_fixture.h"

namespace ExtfsDriverTest {
namespace extfs_write_test {

// One file's map changed through the driver's processor; Commit stores the
// map, the size and the block count in the inode.
class FileMap {
 public:
  FileMap(extfs::ExtfsDriver& driver, unsigned int index)
      : m_driver(driver),
        m_index(index),
        m_inode(ReadInode(driver, index)),
        m_processor(driver.GetLocationProcessor(m_inode.i_flags.get())),
        m_cache(driver, m_processor.GetMaxIndirectionLevel()) {
    std::memcpy(m_iblock, extfs::BlockArea(m_inode), sizeof m_iblock);
    m_cache.SetOwner(index + 1, reinterpret_cast<const unsigned char*>(&m_inode));
    m_sectors = m_inode.i_blocks.get();
    m_size = m_inode.i_size.get();
  }

  unsigned long long Allocate(unsigned long long logical, bool uninitialized = false) {
    unsigned int allocated = 0;
    try {
      const unsigned long long b = m_processor.Allocate(m_iblock, logical, allocated, uninitialized, m_cache);
      Account(allocated, logical);
      return b;
    } catch (...) {
      Account(allocated, logical);
      throw;
    }
  }
  unsigned long long Free(unsigned long long first, unsigned long long count) {
    const unsigned long long freed = m_processor.Free(m_iblock, first, count, m_cache);
    m_sectors -= freed * (m_driver.BlockSize() / 512);
    return freed;
  }
  void SetSize(unsigned long long size) { m_size = size; }
  void Commit() { WriteInodeMap(m_driver, m_index, m_iblock, m_size, m_sectors); }
  const unsigned char* Root() const { return m_iblock; }
  const extfs::ext4_extent_header& Header() const {
    return *reinterpret_cast<const extfs::ext4_extent_header*>(m_iblock);
  }
  unsigned long long Sectors() const { return m_sectors; }
  unsigned long long Lookup(unsigned long long logical, unsigned long long& count, bool& uninitialized) {
    return m_processor.Lookup(m_iblock, logical, count, uninitialized, m_cache);
  }

 private:
  void Account(unsigned int allocated, unsigned long long logical) {
    m_sectors += static_cast<unsigned long long>(allocated) * (m_driver.BlockSize() / 512);
    if (allocated > 0) m_size = std::max(m_size, (logical + 1) * m_driver.BlockSize());
  }

  extfs::ExtfsDriver& m_driver;
  unsigned int m_index;
  extfs::ext2_inode m_inode;
  extfs::InodeLocationProcessor& m_processor;
  extfs::InodeIndirectsCache m_cache;
  unsigned char m_iblock[extfs::kExtentRootBytes];
  unsigned long long m_sectors = 0;
  unsigned long long m_size = 0;
};

using Testing::CodeOf;

// Free counts and flags of every group equal dumpe2fs, and so do the
// superblock's counts.
void ExpectCountsEqualDump(const std::string& image) {
  const Dump dump = ReadDump(image);
  Mount m(image);
  ASSERT_NE(m.get(), nullptr);
  EXPECT_EQ(m->FreeBlocks(), std::stoull(dump.header.at("Free blocks")));
  EXPECT_EQ(m->FreeInodes(), std::stoull(dump.header.at("Free inodes")));
  ASSERT_EQ(dump.groups.size(), m->GroupsCount());
  for (unsigned int g = 0; g < m->GroupsCount(); ++g) {
    const extfs::ext2_group_desc& d = m->GetGroupDescriptor(g);
    EXPECT_EQ(d.bg_free_blocks_count_lo.get(), dump.groups[g].freeBlocks) << g;
    EXPECT_EQ(d.bg_free_inodes_count_lo.get(), dump.groups[g].freeInodes) << g;
    EXPECT_EQ(d.bg_used_dirs_count_lo.get(), dump.groups[g].directories) << g;
    if (m->IsCksumGD()) {
      EXPECT_EQ(d.bg_flags.get() & 7u, dump.groups[g].flags) << g;
      EXPECT_EQ(d.bg_itable_unused_lo.get(), dump.groups[g].unusedInodes) << g;
    }
  }
}

void ExpectMapEqualsDebugfs(const std::string& image, unsigned int number) {
  Mount m(image);
  ASSERT_NE(m.get(), nullptr);
  EXPECT_EQ(DriverBlocks(*m, number - 1), DebugfsBlocks(image, {number}).at(number));
}

// The physical block of one logical block of the file as it stands.
unsigned long long DriverBlocksOf(extfs::ExtfsDriver& driver, const FileMap& map, unsigned long long logical) {
  extfs::InodeIndirectsCache cache(driver, 16);
  unsigned long long count = 0;
  bool uninit = false;
  return driver.GetLocationProcessor(extfs::kInodeExtents).Lookup(map.Root(), logical, count, uninit, cache);
}

class ExtfsWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(MissingTools(), ""); }
  // A volume with one empty regular file "f"; answers its inode number.
  unsigned int MakeWithFile(std::string mkfs, unsigned int mib) {
    m_image = m_dir.Join("fs.img");
    if (m_defaults) {
      // The same volume as the distribution's defaults make it: with
      // metadata_csum, which takes uninit_bg's place.
      for (const char* old : {"^metadata_csum,", ",^metadata_csum", " -O ^metadata_csum", ",uninit_bg", "uninit_bg,"})
        for (std::size_t at; (at = mkfs.find(old)) != std::string::npos;) mkfs.erase(at, std::strlen(old));
    }
    EXPECT_EQ(MakeVolume(m_image, mib, mkfs), "");
    Debugfs(m_image, "write /dev/null f\n");
    const unsigned int n = InodeOf(m_image, "/f");
    EXPECT_NE(n, 0u);
    EXPECT_EQ(Fsck(m_image), "");
    return n;
  }
  Testing::TempDir m_dir;
  std::string m_image;
  bool m_defaults = false;
};

// The cases of ext4 volumes, on the older format and on the defaults.
class ExtfsWriteExt4Test : public ExtfsWriteTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ExtfsWriteTest::SetUp();
    m_defaults = GetParam();
  }
};

INSTANTIATE_TEST_SUITE_P(Features, ExtfsWriteExt4Test, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "defaults" : "no_csum"); });

TEST_F(ExtfsWriteTest, IndirectMapsGrowThroughDoubleAndTripleLevelsAndShrink) {
  const unsigned int f = MakeWithFile("mke2fs -t ext3 -b 1024 -N 1024", 24);
  // With 1 KiB blocks: 12 direct, 256 single, 65536 double entries.
  const std::vector<std::pair<unsigned long long, unsigned int>> runs = {
      {0, 16}, {267, 4}, {520, 3}, {65803, 3}, {65804 + 70000, 2}};
  {
    Mount m(m_image);
    ASSERT_NE(m.get(), nullptr);
    FileMap map(*m, f - 1);
    unsigned int sectorsPerBlock = m->BlockSize() / 512;
    // Logical 12 in an empty map takes the single indirect block and the
    // data block.
    const unsigned long long before = map.Sectors();
    map.Allocate(12);
    EXPECT_EQ(map.Sectors() - before, 2u * sectorsPerBlock);
    for (const auto& [first, n] : runs)
      for (unsigned long long l = first; l < first + n; ++l) map.Allocate(l);
    EXPECT_EQ(CodeOf([&] { map.Allocate(12 + 256 + 65536 + 16777216ull); }), File::kSeekError);
    map.Commit();
    m->Flush();
  }
  EXPECT_EQ(Fsck(m_image), "");
  ExpectCountsEqualDump(m_image);
  ExpectMapEqualsDebugfs(m_image, f);
  {
    Mount m(m_image);
    FileMap map(*m, f - 1);
    // The middle of the double-indirect range: its index blocks stay, the
    // data goes.
    EXPECT_EQ(map.Free(268, 300), 6u + 1u);  // the first double-level child whole
    map.Commit();
    m->Flush();
  }
  EXPECT_EQ(Fsck(m_image), "");
  ExpectMapEqualsDebugfs(m_image, f);
  {
    Mount m(m_image);
    FileMap map(*m, f - 1);
    map.Free(0, ~0ull >> 1);
    map.SetSize(0);
    for (unsigned int i = 0; i < extfs::kBlockEntries; ++i) EXPECT_EQ(Common::LoadLE32(map.Root() + 4 * i), 0u) << i;
    EXPECT_EQ(map.Sectors(), 0u);
    map.Commit();
    m->Flush();
  }
  EXPECT_EQ(Fsck(m_image), "");
  ExpectCountsEqualDump(m_image);
}

TEST_P(ExtfsWriteExt4Test, BlocksFillTheVolumeAcrossUninitialisedGroupsAndComeBack) {
  const unsigned int f = MakeWithFile("mke2fs -t ext4 -b 1024 -g 2048 -N 512 -O ^metadata_csum,uninit_bg,^resize_inode", 12);
  const Dump fresh = ReadDump(m_image);
  unsigned int uninit = 0;
  for (const DumpGroup& g : fresh.groups) uninit += (g.flags & 2) != 0 ? 1 : 0;
  ASSERT_GT(uninit, 0u);
  const unsigned long long freeAtStart = std::stoull(fresh.header.at("Free blocks"));
  unsigned long long mapped = 0;
  {
    Mount m(m_image);
    FileMap map(*m, f - 1);
    unsigned int code = 0;
    // Every other block first, so the tree must grow and split on the way.
    for (unsigned long long l = 0; code == 0; l += 2) {
      code = CodeOf([&] { map.Allocate(l); });
      if (code == 0) ++mapped;
    }
    for (unsigned long long l = 1; code == File::kDiskFull && l < 2 * mapped; l += 2) {
      code = CodeOf([&] { map.Allocate(l); });
      if (code == 0) ++mapped;
    }
    EXPECT_EQ(code, File::kDiskFull);
    EXPECT_TRUE(m->GetBlockAllocator().Full());
    // Full stays full until something is freed.
    EXPECT_EQ(CodeOf([&] { m->GetBlockAllocator().Allocate(FILE_TYPE_REGULAR); }), File::kDiskFull);
    map.Commit();
    m->Flush();
  }
  EXPECT_EQ(Fsck(m_image), "");
  ExpectCountsEqualDump(m_image);
  {
    const Dump full = ReadDump(m_image);
    EXPECT_EQ(std::stoull(full.header.at("Free blocks")), 0u);
    for (const DumpGroup& g : full.groups) EXPECT_EQ(g.flags & 2, 0u);
    EXPECT_GT(mapped, freeAtStart * 9 / 10);
  }
  ExpectMapEqualsDebugfs(m_image, f);
  {
    Mount m(m_image);
    FileMap map(*m, f - 1);
    map.Free(0, 1ull << 32);
    map.SetSize(0);
    EXPECT_EQ(map.Sectors(), 0u);
    EXPECT_EQ(map.Header().eh_depth.get(), 0u);
    EXPECT_EQ(map.Header().eh_entries.get(), 0u);
    map.Commit();
    m->Flush();
  }
  EXPECT_EQ(Fsck(m_image), "");
  ExpectCountsEqualDump(m_image);
  EXPECT_EQ(std::stoull(ReadDump(m_image).header.at("Free blocks")), freeAtStart);
}

TEST_P(ExtfsWriteExt4Test, ExtentTreesGrowToDepthTwoAndFreeInTheMiddleAndAtTheEnds) {
  const unsigned int f = MakeWithFile("mke2fs -t ext4 -b 1024 -N 512 -O ^metadata_csum", 16);
  constexpr unsigned long long kCount = 1500;
  {
    Mount m(m_image);
    FileMap map(*m, f - 1);
    for (unsigned long long i = 0; i < kCount; ++i) map.Allocate(2 * i);
    EXPECT_EQ(map.Header().eh_depth.get(), 2u);
    map.Commit();
    m->Flush();
  }
  EXPECT_EQ(Fsck(m_image), "");
  ExpectMapEqualsDebugfs(m_image, f);
  ExpectCountsEqualDump(m_image);
  const std::vector<std::pair<unsigned long long, unsigned long long>> frees = {
      {1000, 800},       // the middle, across leaves
      {0, 101},          // the head
      {2 * kCount - 301, 400},  // the tail
      {2200, 1},         // a single block inside the range
  };
  for (const auto& [first, count] : frees) {
    SCOPED_TRACE("free " + std::to_string(first) + "+" + std::to_string(count));
    {
      Mount m(m_image);
      FileMap map(*m, f - 1);
      EXPECT_GT(map.Free(first, count), 0u);
      if (first + count >= 2 * kCount) map.SetSize(first * m->BlockSize());
      map.Commit();
      m->Flush();
    }
    EXPECT_EQ(Fsck(m_image), "");
    ExpectMapEqualsDebugfs(m_image, f);
    ExpectCountsEqualDump(m_image);
  }
  {
    Mount m(m_image);
    FileMap map(*m, f - 1);
    map.Free(0, 1ull << 32);
    map.SetSize(0);
    EXPECT_EQ(map.Sectors(), 0u);
    EXPECT_EQ(map.Header().eh_depth.get(), 0u);
    map.Commit();
    m->Flush();
  }
  EXPECT_EQ(Fsck(m_image), "");
  ExpectCountsEqualDump(m_image);
}

TEST_P(ExtfsWriteExt4Test, ExtentLeafCases) {
  const unsigned int f = MakeWithFile("mke2fs -t ext4 -b 4096 -N 512 -O ^metadata_csum", 32);
  Mount m(m_image);
  {
  FileMap map(*m, f - 1);
  // Consecutive blocks come out as one extent.
  const unsigned long long b0 = map.Allocate(0);
  EXPECT_EQ(map.Allocate(1), b0 + 1);
  EXPECT_EQ(map.Allocate(2), b0 + 2);
  EXPECT_EQ(map.Header().eh_entries.get(), 1u);
  // Four extents fill the root; a fifth grows it: two leaves of two, depth
  // 1, and three new blocks (two leaves and the data block).
  map.Allocate(10);
  map.Allocate(20);
  map.Allocate(30);
  EXPECT_EQ(map.Header().eh_entries.get(), 4u);
  const unsigned long long before = map.Sectors();
  map.Allocate(40);
  EXPECT_EQ((map.Sectors() - before) / (m->BlockSize() / 512), 3u);
  EXPECT_EQ(map.Header().eh_depth.get(), 1u);
  EXPECT_EQ(map.Header().eh_entries.get(), 2u);
  // An existing block is found, nothing taken.
  const unsigned long long again = map.Sectors();
  EXPECT_EQ(map.Allocate(1), b0 + 1);
  EXPECT_EQ(map.Sectors(), again);
  // Whole holes: from 3 to 10.
  {
    extfs::InodeIndirectsCache cache(*m, 16);
    unsigned long long count = 0;
    bool uninit = false;
    EXPECT_EQ(m->GetLocationProcessor(extfs::kInodeExtents).Lookup(map.Root(), 3, count, uninit, cache),
              extfs::kNoBlock);
    EXPECT_EQ(count, 7u);
  }
  map.Commit();
  }
  m->Flush();
  m.Close();
  EXPECT_EQ(Fsck(m_image), "");
  ExpectMapEqualsDebugfs(m_image, f);
}

TEST_P(ExtfsWriteExt4Test, InodesAcrossGroupsUntilFullAndBack) {
  MakeWithFile("mke2fs -t ext4 -b 1024 -N 1024 -O ^metadata_csum,uninit_bg", 16);
  const Dump fresh = ReadDump(m_image);
  const unsigned long long freeAtStart = std::stoull(fresh.header.at("Free inodes"));
  std::vector<unsigned long long> taken;
  {
    Mount m(m_image);
    extfs::ExtfsInodeAllocator& inodes = m->GetInodeAllocator();
    // The first inode of a group marked inode-uninitialised.
    unsigned int g = 1;
    ASSERT_NE(m->GetGroupDescriptor(g).bg_flags.get() & extfs::kBgInodeUninit, 0u);
    inodes.SetCursor(static_cast<unsigned long long>(g) * m->InodesPerGroup());
    const unsigned long long first = inodes.Allocate(FILE_TYPE_DIRECTORY);
    EXPECT_EQ(first, static_cast<unsigned long long>(g) * m->InodesPerGroup());
    EXPECT_EQ(m->GetGroupDescriptor(g).bg_flags.get() & extfs::kBgInodeUninit, 0u);
    EXPECT_EQ(m->GetGroupDescriptor(g).bg_itable_unused_lo.get(), m->InodesPerGroup() - 1);
    EXPECT_EQ(m->GetGroupDescriptor(g).bg_used_dirs_count_lo.get(), 1u);
    taken.push_back(first);
    unsigned int code = 0;
    while (code == 0) {
      code = CodeOf([&] { taken.push_back(inodes.Allocate(FILE_TYPE_REGULAR)); });
    }
    EXPECT_EQ(code, File::kDiskFull);
    EXPECT_EQ(taken.size(), freeAtStart);
    for (unsigned long long i : taken) EXPECT_GE(i, m->FirstInodeIndex());
    // Given back; the directory lowers its group's count.
    inodes.Free(first, FILE_TYPE_DIRECTORY);
    EXPECT_EQ(m->GetGroupDescriptor(g).bg_used_dirs_count_lo.get(), 0u);
    for (std::size_t i = 1; i < taken.size(); ++i) inodes.Free(taken[i], FILE_TYPE_REGULAR);
    // Freeing what is free changes nothing.
    EXPECT_EQ(CodeOf([&] { inodes.Free(first, FILE_TYPE_REGULAR); }), File::kCorrupted);
    EXPECT_EQ(CodeOf([&] { inodes.Free(m->InodesCount(), FILE_TYPE_REGULAR); }), File::kCorrupted);
    m->Flush();
  }
  EXPECT_EQ(Fsck(m_image), "");
  ExpectCountsEqualDump(m_image);
  EXPECT_EQ(std::stoull(ReadDump(m_image).header.at("Free inodes")), freeAtStart);
}

TEST_P(ExtfsWriteExt4Test, FreeingAFreeBlockChangesNothingAndTheCursorWraps) {
  MakeWithFile("mke2fs -t ext4 -b 1024 -N 256 -O ^metadata_csum", 8);
  const std::string before = Md5(m_image);
  {
    Mount m(m_image);
    extfs::ExtfsBlockAllocator& blocks = m->GetBlockAllocator();
    const Dump dump = ReadDump(m_image);
    const unsigned long long freeBlock = dump.groups.back().freeRanges.back().second;
    EXPECT_FALSE(blocks.IsUsed(freeBlock));
    EXPECT_EQ(CodeOf([&] { blocks.Free(freeBlock, FILE_TYPE_REGULAR); }), File::kCorrupted);
    EXPECT_EQ(CodeOf([&] { blocks.Free(m->BlocksCount(), FILE_TYPE_REGULAR); }), File::kCorrupted);
    m->Flush();
  }
  EXPECT_EQ(Md5(m_image), before);
  {
    Mount m(m_image);
    extfs::ExtfsBlockAllocator& blocks = m->GetBlockAllocator();
    // Past the last free block the search wraps to the start; the block
    // is given back again, and a freed block's buffer is dropped.
    const Dump dump = ReadDump(m_image);
    const unsigned long long firstFree = dump.groups.front().freeRanges.front().first;
    blocks.SetCursor(m->BlocksCount() - 1);
    unsigned long long got = 0;
    if (blocks.IsUsed(m->BlocksCount() - 1)) {
      got = blocks.Allocate(FILE_TYPE_REGULAR);
      EXPECT_EQ(got, firstFree);
    } else {
      got = blocks.Allocate(FILE_TYPE_REGULAR);
      EXPECT_EQ(got, m->BlocksCount() - 1);
    }
    EXPECT_LT(got, m->BlocksCount());
    { FileSystemDriver::Buffer b = m->GetBlockBuffer(got, false); }
    EXPECT_TRUE(m->IsCached(got * m->SectorsPerBlock()));
    blocks.Free(got, FILE_TYPE_REGULAR);
    EXPECT_FALSE(m->IsCached(got * m->SectorsPerBlock()));
    m->Flush();
  }
  EXPECT_EQ(Fsck(m_image), "");
}


TEST_P(ExtfsWriteExt4Test, UninitialisedExtentsAndHolesPunchedInAFullLeaf) {
  const unsigned int f = MakeWithFile("mke2fs -t ext4 -b 4096 -N 512 -O ^metadata_csum", 32);
  unsigned long long start = 0;
  {
    Mount m(m_image);
    FileMap map(*m, f - 1);
    // Ten preallocated blocks: one uninitialised extent.
    for (unsigned long long l = 0; l < 10; ++l) {
      const unsigned long long b = map.Allocate(l, true);
      if (l == 0) start = b;
      EXPECT_EQ(b, start + l);
    }
    EXPECT_EQ(map.Header().eh_entries.get(), 1u);
    // Written in the middle: three entries, no new block.
    const unsigned long long sectors = map.Sectors();
    EXPECT_EQ(map.Allocate(5), start + 5);
    EXPECT_EQ(map.Sectors(), sectors);
    EXPECT_EQ(map.Header().eh_entries.get(), 3u);
    unsigned long long count = 0;
    bool uninit = false;
    EXPECT_EQ(map.Lookup(5, count, uninit), start + 5);
    EXPECT_FALSE(uninit);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(map.Lookup(6, count, uninit), start + 6);
    EXPECT_TRUE(uninit);
    // The block after the written one joins it, still without a new block.
    EXPECT_EQ(map.Allocate(6), start + 6);
    EXPECT_EQ(map.Sectors(), sectors);
    EXPECT_EQ(map.Header().eh_entries.get(), 3u);
    EXPECT_EQ(map.Lookup(5, count, uninit), start + 5);
    EXPECT_EQ(count, 2u);
    map.Commit();
    m->Flush();
  }
  EXPECT_EQ(Fsck(m_image), "");
  ExpectMapEqualsDebugfs(m_image, f);
  Debugfs(m_image, "write /dev/null g\n");
  const unsigned int g = InodeOf(m_image, "/g");
  {
    Mount m(m_image);
    FileMap map(*m, g - 1);
    // Four separate extents fill the root leaf; a hole punched inside one
    // of them leaves it whole and allocated, reading as zeros.
    for (unsigned long long l : {0ull, 1ull, 2ull, 3ull, 10ull, 20ull, 30ull}) map.Allocate(l);
    ASSERT_EQ(map.Header().eh_entries.get(), 4u);
    ASSERT_EQ(map.Header().eh_depth.get(), 0u);
    const unsigned long long b1 = DriverBlocksOf(*m, map, 1);
    std::vector<unsigned char> ones(m->BlockSize() + 1, 0xAB);
    m->WriteBlocks(ones.data() + 1, b1, 1);  // an unaligned source goes through the cache
    EXPECT_EQ(map.Free(1, 1), 0u);
    EXPECT_EQ(map.Header().eh_entries.get(), 4u);
    std::vector<unsigned char> back(m->BlockSize(), 0xFF);
    m->ReadBlocksNoCache(back.data(), b1, 1);
    EXPECT_EQ(back, std::vector<unsigned char>(m->BlockSize(), 0));
    map.Commit();
    m->Flush();
  }
  EXPECT_EQ(Fsck(m_image), "");
  ExpectMapEqualsDebugfs(m_image, g);
}

TEST_P(ExtfsWriteExt4Test, BlockTransfersAreBoundedByTheVolume) {
  MakeWithFile("mke2fs -t ext4 -b 1024 -N 256 -O ^metadata_csum", 8);
  Mount m(m_image);
  std::vector<unsigned char> buffer(4 * m->BlockSize());
  EXPECT_EQ(CodeOf([&] { m->ReadBlocksNoCache(buffer.data(), m->BlocksCount() - 1, 2); }), File::kCorrupted);
  EXPECT_EQ(CodeOf([&] { m->ReadBlocksNoCache(buffer.data(), ~0ull, 2); }), File::kCorrupted);
  EXPECT_EQ(CodeOf([&] { m->ZeroBlocks(m->BlocksCount(), 1); }), File::kCorrupted);
  EXPECT_EQ(CodeOf([&] { m->GetBlockBuffer(m->BlocksCount(), false); }), File::kCorrupted);
  EXPECT_EQ(CodeOf([&] { m->WriteBlocksNoCache(buffer.data() + 1, 100, 1); }), File::kWriteError);
  EXPECT_EQ(CodeOf([&] { m->GetGroupDescriptor(m->GroupsCount()); }), File::kCorrupted);
}

}  // namespace
}  // namespace ExtfsDriverTest
