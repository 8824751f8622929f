// Mounting ext2/3/4 volumes that mke2fs made and filled: the geometry, the
// label, the kind and every group descriptor equal dumpe2fs, and every
// inode's block map from Lookup equals debugfs "blocks". Volumes with
// unknown read-only-compatible features mount read-only; inline_data, mmp
// and journal_dev are refused.

#include <gtest/gtest.h>

#include <cstring>

#include "file/file_error.h"
#include "file/filesys/extfs/extfs_allocator.h"
#include "file/filesys/mount_function.h"
#include "tests/file/filesys/extfs/extfs_fixture.h"

namespace ExtfsDriverTest {
namespace extfs_mount_test {

struct VolumeCase {
  const char* name;
  const char* mkfs;
  unsigned int mib;
  const char* kind;
  bool readOnly;
};

const VolumeCase kVolumes[] = {
    {"ext2_1k_i128", "mke2fs -t ext2 -b 1024 -I 128 -N 2048 -L ext2label", 32, "Ext2", false},
    {"ext3_4k_i256", "mke2fs -t ext3 -b 4096 -I 256 -g 4096 -N 2048 -L ext3label", 64, "Ext3", false},
    {"ext4_default_csum", "mke2fs -t ext4 -b 1024 -N 2048 -L ext4csum", 32, "Ext4", false},
    // A read-only-compatible feature the driver does not keep up: quota.
    {"ext4_quota", "mke2fs -t ext4 -b 1024 -N 2048 -O quota", 32, "Ext4", true},
    {"ext4_4k_i128_nocsum", "mke2fs -t ext4 -b 4096 -I 128 -g 4096 -N 2048 -O ^metadata_csum", 64, "Ext4", false},
    {"ext4_1k_uninit_bg", "mke2fs -t ext4 -b 1024 -N 2048 -O ^metadata_csum,uninit_bg -L uninit", 32, "Ext4",
     false},
    {"ext4_4k_32bit", "mke2fs -t ext4 -b 4096 -g 4096 -N 2048 -O ^64bit,^metadata_csum,uninit_bg", 64, "Ext4", false},
    {"ext4_meta_bg", "mke2fs -t ext4 -b 1024 -g 1024 -N 2048 -O meta_bg,^resize_inode,^metadata_csum,uninit_bg", 40,
     "Ext4", false},
    {"ext4_no_flex_bg", "mke2fs -t ext4 -b 4096 -g 4096 -N 2048 -O ^flex_bg,^metadata_csum,uninit_bg", 64, "Ext4",
     false},
    {"ext4_no_extent", "mke2fs -t ext4 -b 1024 -N 2048 -O ^extent,^64bit,^metadata_csum", 32, "Ext4", false},
};

class ExtfsVolumeTest : public ::testing::TestWithParam<VolumeCase> {};

unsigned long long Header(const Dump& d, const char* key) {
  const auto it = d.header.find(key);
  EXPECT_NE(it, d.header.end()) << key;
  return it == d.header.end() ? 0 : std::stoull(it->second);
}

TEST_P(ExtfsVolumeTest, GeometryDescriptorsAndMapsEqualTheTools) {
  ASSERT_EQ(MissingTools(), "");
  const VolumeCase& c = GetParam();
  Testing::TempDir dir;
  ASSERT_EQ(MakeSourceTree(dir.Join("src")), "");
  const std::string image = dir.Join("fs.img");
  ASSERT_EQ(MakeVolume(image, c.mib, std::string(c.mkfs) + " -d '" + dir.Join("src") + "'"), "");
  const std::string before = Md5(image);
  const Dump dump = ReadDump(image);
  {
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    EXPECT_STREQ(m->FSType(), c.kind);
    EXPECT_EQ(m->IsReadOnly(), c.readOnly);
    EXPECT_EQ(m->BlocksCount(), Header(dump, "Block count"));
    EXPECT_EQ(m->BlockSize(), Header(dump, "Block size"));
    EXPECT_EQ(m->InodesCount(), Header(dump, "Inode count"));
    EXPECT_EQ(m->BlocksPerGroup(), Header(dump, "Blocks per group"));
    EXPECT_EQ(m->InodesPerGroup(), Header(dump, "Inodes per group"));
    EXPECT_EQ(m->InodeSize(), Header(dump, "Inode size"));
    EXPECT_EQ(m->FirstDataBlock(), Header(dump, "First block"));
    EXPECT_EQ(m->FreeBlocks(), Header(dump, "Free blocks"));
    EXPECT_EQ(m->FreeInodes(), Header(dump, "Free inodes"));
    unsigned short label[20] = {};
    m->GetVolumeLabel(label, 20);
    const std::string want = dump.header.at("Filesystem volume name");
    const std::string got(label, label + std::char_traits<unsigned short>::length(label));
    EXPECT_EQ(got, want == "<none>" ? "" : want);
    long long total = 0, free = 0, available = 0;
    m->GetDriveSize(total, free, available);
    EXPECT_EQ(static_cast<unsigned long long>(total), m->BlocksCount() * m->BlockSize());
    EXPECT_EQ(static_cast<unsigned long long>(free), m->FreeBlocks() * m->BlockSize());

    ASSERT_EQ(dump.groups.size(), m->GroupsCount());
    const bool flags = m->IsCksumGD() || (m->FSRocompatFeatures() & extfs::kRoCompatMetadataCsum) != 0;
    for (unsigned int g = 0; g < m->GroupsCount(); ++g) {
      SCOPED_TRACE("group " + std::to_string(g));
      const extfs::ext2_group_desc& d = m->GetGroupDescriptor(g);
      const DumpGroup& o = dump.groups[g];
      EXPECT_EQ(m->GroupBlockBitmap(g), o.blockBitmap);
      EXPECT_EQ(m->GroupInodeBitmap(g), o.inodeBitmap);
      EXPECT_EQ(m->GroupInodeTableBegin(g), o.inodeTable);
      EXPECT_EQ(d.bg_free_blocks_count_lo.get(), o.freeBlocks);
      EXPECT_EQ(d.bg_free_inodes_count_lo.get(), o.freeInodes);
      EXPECT_EQ(d.bg_used_dirs_count_lo.get(), o.directories);
      if (flags) {
        EXPECT_EQ(d.bg_flags.get() & 7u, o.flags);
        EXPECT_EQ(d.bg_itable_unused_lo.get(), o.unusedInodes);
      }
    }

    // A bitmap the allocator would build for a BLOCK_UNINIT group is the one
    // libext2fs builds for dumpe2fs.
    if (m->IsCksumGD() && !m->IsReadOnly()) {
      extfs::ExtfsBlockAllocator& blocks = m->GetBlockAllocator();
      std::vector<unsigned char> map(m->BlockSize());
      unsigned int synthesised = 0;
      for (unsigned int g = 0; g < m->GroupsCount(); ++g) {
        if ((m->GetGroupDescriptor(g).bg_flags.get() & extfs::kBgBlockUninit) == 0) continue;
        blocks.SynthesizeBitmap(g, map.data());
        std::vector<std::pair<unsigned long long, unsigned long long>> ranges;
        for (unsigned int bit = 0; bit < m->GroupBlocks(g); ++bit) {
          if ((map[bit / 8] & (1u << (bit % 8))) != 0) continue;
          const unsigned long long b = m->GroupBegin(g) + bit;
          if (!ranges.empty() && ranges.back().second + 1 == b) ranges.back().second = b;
          else ranges.emplace_back(b, b);
        }
        EXPECT_EQ(ranges, dump.groups[g].freeRanges) << "group " << g;
        ++synthesised;
      }
      EXPECT_GT(synthesised, 0u);
    }

    const std::vector<unsigned int> inodes = MappedInodes(*m);
    std::vector<unsigned int> numbers;
    for (unsigned int i : inodes) numbers.push_back(i + 1);
    const auto oracle = DebugfsBlocks(image, numbers);
    const auto runs = DebugfsRuns(image, numbers);
    unsigned int extentMapped = 0;
    EXPECT_GT(inodes.size(), 150u);
    for (unsigned int index : inodes) {
      SCOPED_TRACE("inode " + std::to_string(index + 1));
      const auto found = oracle.find(index + 1);
      ASSERT_NE(found, oracle.end());
      EXPECT_EQ(DriverBlocks(*m, index), found->second);
      // Extent-mapped inodes: run by run, the leaf extents with their state.
      if ((ReadInode(*m, index).i_flags.get() & extfs::kInodeExtents) != 0) {
        ++extentMapped;
        EXPECT_EQ(DriverRuns(*m, index), runs.at(index + 1));
      }
    }
    if (c.kind == std::string("Ext4") && std::string(c.mkfs).find("^extent") == std::string::npos) {
      EXPECT_GT(extentMapped, 100u);
    }
    if (c.readOnly) {
      try {
        m->GetBlockAllocator();
        ADD_FAILURE() << "a read-only mount handed out an allocator";
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), File::kReadOnly);
      }
    }
  }
  EXPECT_EQ(Md5(image), before) << "reading changed the volume";
}

INSTANTIATE_TEST_SUITE_P(Volumes, ExtfsVolumeTest, ::testing::ValuesIn(kVolumes),
                         [](const ::testing::TestParamInfo<VolumeCase>& i) { return std::string(i.param.name); });

struct RefusedCase {
  const char* name;
  const char* mkfs;
};

TEST(ExtfsFeatures, IncompatibleFeaturesAreRefused) {
  ASSERT_EQ(MissingTools(), "");
  const RefusedCase cases[] = {
      {"inline_data", "mke2fs -t ext4 -b 1024 -O inline_data"},
      {"mmp", "mke2fs -t ext4 -b 4096 -O mmp"},
      {"journal_dev", "mke2fs -O journal_dev -b 4096"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::TempDir dir;
    const std::string image = dir.Join("fs.img");
    ASSERT_EQ(MakeVolume(image, 32, c.mkfs), "");
    Mount m(image);
    EXPECT_EQ(m.get(), nullptr);
  }
}

TEST(ExtfsFeatures, TheMountLayerFindsExtThroughItsSlot) {
  ASSERT_EQ(MissingTools(), "");
  // Filled at load.
  EXPECT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kExt), &MountExt2FileSystemImplementation);
  Testing::TempDir dir;
  const std::string image = dir.Join("fs.img");
  ASSERT_EQ(MakeVolume(image, 16, "mke2fs -t ext3 -b 1024"), "");
  const MountImplementation before =
      FileSystemProbes::SetProbe(FileSystemProbes::kExt, &MountExt2FileSystemImplementation);
  auto disk = Testing::FileDisk::Open(image);
  FileSystemMountHandler* h = MountAnyFileSystemImplementation(disk.get(), 0, 16 * 2048, 0x45585449u, nullptr, nullptr, 0);
  FileSystemProbes::SetProbe(FileSystemProbes::kExt, before);
  ASSERT_NE(h, nullptr);
  h->AddRef();
  auto* driver = dynamic_cast<extfs::ExtfsDriver*>(h);
  ASSERT_NE(driver, nullptr);
  EXPECT_STREQ(driver->FSType(), "Ext3");
  h->Release();
}

TEST(ExtfsFeatures, AFilterHidesInodesAndRefusesWrites) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("fs.img");
  ASSERT_EQ(MakeVolume(image, 16, "mke2fs -t ext4 -b 1024 -O ^metadata_csum"), "");
  const unsigned char filter[2] = {0x02, 0x00};  // only the root (index 1)
  Mount m(image, filter, 12);
  ASSERT_NE(m.get(), nullptr);
  EXPECT_TRUE(m->IsReadOnly());
  EXPECT_FALSE(m->IsInodeFiltered(1));
  EXPECT_TRUE(m->IsInodeFiltered(0));
  EXPECT_TRUE(m->IsInodeFiltered(12));
  unsigned int offset = 0;
  EXPECT_NO_THROW(m->GetInodeData(1, offset));
  for (unsigned int index : {0u, 11u, 500u}) {
    try {
      m->GetInodeData(index, offset);
      ADD_FAILURE() << index;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), File::kCorrupted);
    }
  }
  for (auto write : {+[](extfs::ExtfsDriver& d) { d.GetBlockAllocator(); },
                     +[](extfs::ExtfsDriver& d) { d.GetInodeAllocator(); },
                     +[](extfs::ExtfsDriver& d) { d.PrepareToWrite(); }}) {
    try {
      write(*m);
      ADD_FAILURE() << "a filtered mount wrote";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), File::kReadOnly);
    }
  }
}

}  // namespace
}  // namespace ExtfsDriverTest

namespace ExtfsDriverTest {
namespace extfs_mount_test {

TEST(ExtfsSparse, ANearly16TiBFileIsLookedUpHoleByHole) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("fs.img");
  ASSERT_EQ(MakeVolume(image, 16, "mke2fs -t ext4 -b 4096 -O ^metadata_csum"), "");
  ASSERT_EQ(Testing::RunShell("head -c 4096 /dev/urandom > '" + dir.Join("one") + "'"), 0);
  // One extent near the end of the 2^32-block range; the size set past it.
  const unsigned long long last = 0xFFFFFF00ull;
  Debugfs(image, "write " + dir.Join("one") + " f\nsif f block[3] " + std::to_string(last) + "\nsif f size " +
                     std::to_string((last + 1) * 4096) + "\n");
  const unsigned int n = InodeOf(image, "/f");
  ASSERT_NE(n, 0u);
  Mount m(image);
  ASSERT_NE(m.get(), nullptr);
  unsigned long long calls = 0;
  const std::vector<unsigned long long> blocks = DriverBlocks(*m, n - 1, &calls);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks, DebugfsBlocks(image, {n}).at(n));
  EXPECT_LE(calls, 2u);
  // A hole below the extent reaches it in one answer.
  const extfs::ext2_inode inode = ReadInode(*m, n - 1);
  extfs::InodeLocationProcessor& p = m->GetLocationProcessor(inode.i_flags.get());
  extfs::InodeIndirectsCache cache(*m, p.GetMaxIndirectionLevel());
  unsigned long long count = 0;
  bool uninit = false;
  EXPECT_EQ(p.Lookup(extfs::BlockArea(inode), 12345, count, uninit, cache), extfs::kNoBlock);
  EXPECT_EQ(count, last - 12345);
  EXPECT_EQ(p.Lookup(extfs::BlockArea(inode), last + 1, count, uninit, cache), extfs::kNoBlock);
  EXPECT_EQ(count, (1ull << 32) - last - 1);
}

}  // namespace
}  // namespace ExtfsDriverTest

namespace ExtfsDriverTest {
namespace extfs_mount_test {

TEST(ExtfsFeatures, KindRulesAndTheFeaturesADriverMayAdd) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string ext3 = dir.Join("ext3.img");
  const std::string ext4 = dir.Join("ext4.img");
  ASSERT_EQ(MakeVolume(ext3, 16, "mke2fs -t ext3 -b 1024 -I 256 -O ^large_file"), "");
  ASSERT_EQ(MakeVolume(ext4, 16, "mke2fs -t ext4 -b 1024 -I 256 -O ^metadata_csum,^huge_file"), "");
  {
    Mount m(ext3);
    ASSERT_NE(m.get(), nullptr);
    EXPECT_EQ(m->GetExtraInodeSize(), 0u);
    EXPECT_EQ(m->GetMaxLinkCount(), 32000u);
    EXPECT_FALSE(m->SetFSRocompatFeature(extfs::kRoCompatHugeFile));
    EXPECT_TRUE(m->SetFSRocompatFeature(extfs::kRoCompatLargeFile));
    m->Flush();
  }
  EXPECT_NE(Testing::Capture("dumpe2fs -h '" + ext3 + "' 2>/dev/null").find("large_file"), std::string::npos);
  EXPECT_EQ(Fsck(ext3), "");
  {
    Mount m(ext4);
    ASSERT_NE(m.get(), nullptr);
    EXPECT_EQ(m->GetExtraInodeSize(), m->SuperBlock().s_want_extra_isize.get());
    EXPECT_EQ(m->GetMaxLinkCount(), 65000u);
    EXPECT_TRUE(m->SetFSRocompatFeature(extfs::kRoCompatHugeFile));
    EXPECT_FALSE(m->SetFSRocompatFeature(extfs::kRoCompatBtreeDir));
    const unsigned char* seed = nullptr;
    EXPECT_EQ(m->GetHashParams(seed), m->SuperBlock().s_def_hash_version);
    EXPECT_EQ(std::memcmp(seed, m->SuperBlock().s_hash_seed, 16), 0);
    unsigned short label[1] = {7};
    m->GetVolumeLabel(label, 1);
    EXPECT_EQ(label[0], 0);
  }
  extfs::ext2_superblock sb{};
  sb.s_log_block_size.set(4);  // 16 KiB blocks count as ext4
  EXPECT_EQ(extfs::ExtfsDriver::DetectFSType(sb), extfs::ExtfsDriver::kExt4);
  sb.s_log_block_size.set(0);
  EXPECT_EQ(extfs::ExtfsDriver::DetectFSType(sb), extfs::ExtfsDriver::kExt2);
  sb.s_feature_compat.set(extfs::kCompatHasJournal);
  EXPECT_EQ(extfs::ExtfsDriver::DetectFSType(sb), extfs::ExtfsDriver::kExt3);
  sb.s_feature_incompat.set(extfs::kIncompatFlexBg);
  EXPECT_EQ(extfs::ExtfsDriver::DetectFSType(sb), extfs::ExtfsDriver::kExt4);
}

}  // namespace
}  // namespace ExtfsDriverTest
