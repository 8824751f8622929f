// The ext superblock, the class choice and the block groups, against
// images made by mke2fs and what dumpe2fs and debugfs say about them.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "resizer/errors.h"
#include "resizer/factory.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ext2fs/ext_fixture.h"

namespace ext_superblock_test {

using ExtTest::DumpGroups;
using ExtTest::DumpHeader;
using ExtTest::MakeImage;
using ExtTest::Open;

struct Recipe {
  const char* name;
  int type;
  unsigned int megabytes;
  const char* args;
};

const Recipe kRecipes[] = {
    {"ext2_rev0", 6, 16, "-t ext2 -r 0 -b 1024"},
    {"ext2_1k_128", 6, 24, "-t ext2 -b 1024 -I 128 -L first"},
    {"ext2_2k", 6, 48, "-t ext2 -b 2048 -g 4096"},
    {"ext2_4k", 6, 64, "-t ext2 -b 4096 -g 2048 -L 'a label 16 long'"},
    {"ext3_1k", 5, 32, "-t ext3 -b 1024 -I 128"},
    {"ext3_4k", 5, 64, "-t ext3 -b 4096 -g 2048 -I 256"},
    {"ext4_4k_flex", 4, 64, "-t ext4 -O ^metadata_csum -b 4096 -g 1024 -G 4"},
    {"ext4_4k_uninit", 4, 64, "-t ext4 -O ^metadata_csum,uninit_bg -b 4096 -g 1024 -G 4"},
    {"ext4_1k_uninit", 4, 32, "-t ext4 -O ^metadata_csum,uninit_bg -b 1024"},
    {"ext4_2k_32byte", 4, 48, "-t ext4 -O ^metadata_csum,^64bit,uninit_bg -b 2048 -g 2048 -I 128"},
    {"ext4_metabg", 4, 64, "-t ext4 -O ^metadata_csum,meta_bg,^resize_inode -b 1024 -g 1024"},
    {"ext4_noflex", 4, 32, "-t ext4 -O ^metadata_csum,^flex_bg,uninit_bg -b 1024 -I 128"},
};

class ExtRecipeTest : public ::testing::TestWithParam<Recipe> {
 protected:
  void SetUp() override {
    EnableEXT2FS();
    EnableEXT3FS();
    EnableEXT4FS();
    m_path = MakeImage(m_dir, "fs.img", GetParam().megabytes, GetParam().args);
    m_disk = ExtTest::OpenDisk(m_path);
  }

  Testing::TempDir m_dir;
  std::string m_path;
  std::unique_ptr<Testing::FileDisk> m_disk;
};

std::string Narrow(const unsigned short* text) {
  std::string s;
  for (; *text != 0; ++text) s += static_cast<char>(*text);
  return s;
}

std::string UuidText(const unsigned char* id) {
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0],
                id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14],
                id[15]);
  return text;
}

TEST_P(ExtRecipeTest, DetectionPicksTheClassOfTheFeatures) {
  EXPECT_EQ(ExtTest::DetectedType(m_disk.get()), GetParam().type);
}

TEST_P(ExtRecipeTest, GeometryLabelAndUuidEqualDumpe2fs) {
  auto p = Open(m_disk.get(), GetParam().type);
  auto h = DumpHeader(m_path);
  EXPECT_EQ(std::to_string(p->GetBlockCount()), h["Block count"]);
  EXPECT_EQ(std::to_string(p->InodeCount()), h["Inode count"]);
  EXPECT_EQ(std::to_string(p->BlockSize()), h["Block size"]);
  EXPECT_EQ(std::to_string(p->BlocksPerGroup()), h["Blocks per group"]);
  EXPECT_EQ(std::to_string(p->InodesPerGroup()), h["Inodes per group"]);
  EXPECT_EQ(std::to_string(p->InodeTableBlocks()), h["Inode blocks per group"]);
  EXPECT_EQ(std::to_string(p->FirstDataBlock()), h["First block"]);
  EXPECT_EQ(std::to_string(p->FreeBlockCount()), h["Free blocks"]);
  EXPECT_EQ(std::to_string(p->FreeInodeCount()), h["Free inodes"]);
  EXPECT_EQ(p->GetFSSectors(), p->GetBlockCount() * p->BlockSize() / 512);
  if (h.count("Inode size")) {
    EXPECT_EQ(std::to_string(p->InodeSize()), h["Inode size"]);
  } else {
    EXPECT_EQ(p->InodeSize(), 128u);
  }
  if (h.count("First inode")) {
    EXPECT_EQ(std::to_string(p->LastReservedInode() + 1), h["First inode"]);
  } else {
    EXPECT_EQ(p->LastReservedInode(), 10u);
  }
  const std::string name = h["Filesystem volume name"];
  EXPECT_EQ(Narrow(p->Label()), name == "<none>" ? "" : name);
  EXPECT_EQ(UuidText(p->Serial()), h["Filesystem UUID"]);
  if (h.count("Journal inode")) {
    EXPECT_EQ(std::to_string(p->JournalInodeIndex() + 1), h["Journal inode"]);
  } else {
    EXPECT_EQ(p->JournalInodeIndex(), -1);
  }
}

TEST_P(ExtRecipeTest, EveryGroupEqualsDumpe2fs) {
  auto p = Open(m_disk.get(), GetParam().type);
  p->ReadGroupDescrs();
  const auto groups = DumpGroups(m_path);
  ASSERT_EQ(groups.size(), p->GroupCount());
  auto* ext4 = dynamic_cast<resizer::Ext4fsProcessor*>(p.get());
  const bool checksums = (p->Options() & resizer::ExtOption::kGdtCsum) != 0;
  for (unsigned int g = 0; g < p->GroupCount(); ++g) {
    const auto& d = groups[g];
    SCOPED_TRACE("group " + std::to_string(g));
    EXPECT_EQ(p->GroupBlockBitmap(g), d.blockBitmap);
    EXPECT_EQ(p->GroupInodeBitmap(g), d.inodeBitmap);
    EXPECT_EQ(p->GroupInodeTableBegin(g), d.tableFirst);
    EXPECT_EQ(d.tableLast - d.tableFirst + 1, p->InodeTableBlocks());
    EXPECT_EQ(p->GroupFreeBlocksCount(g), d.freeBlocks);
    EXPECT_EQ(p->GroupFreeInodesCount(g), d.freeInodes);
    EXPECT_EQ(p->GroupUsedDirsCount(g), d.directories);
    EXPECT_EQ(p->IsGroupInodeDataUninit(g), d.flags.find("INODE_UNINIT") != std::string::npos);
    EXPECT_EQ(p->IsGroupBlockDataUninit(g), d.flags.find("BLOCK_UNINIT") != std::string::npos);
    EXPECT_EQ(p->IsGroupInodeTableZeroed(g), d.flags.find("ITABLE_ZEROED") != std::string::npos);
    EXPECT_EQ(d.hasChecksum, checksums);
    if (checksums) {
      ASSERT_NE(ext4, nullptr);
      EXPECT_EQ(p->GroupDescriptor(g).bg_checksum.get(), d.checksum);
      EXPECT_EQ(ext4->CalculateGroupDescriptorChecksum(g, p->GroupDescriptor(g)), d.checksum);
    }
    EXPECT_EQ(p->GroupStart(g), d.first);
    EXPECT_EQ(p->ContainsSuperblock(g), d.superblock);
    const unsigned int descBlocks = d.descFirst == 0 ? 0 : static_cast<unsigned int>(d.descLast - d.descFirst + 1);
    EXPECT_EQ(p->ReservedBlocksInGroup(g), (d.superblock ? 1u : 0u) + descBlocks);
    if (descBlocks != 0) {
      EXPECT_EQ(d.descFirst, d.first + (d.superblock ? 1 : 0));
    }
  }
  EXPECT_EQ(ext4 == nullptr, p->FSType() != FsType::kExt4);
}

TEST_P(ExtRecipeTest, InodesLieWhereDebugfsFindsThem) {
  auto p = Open(m_disk.get(), GetParam().type);
  p->ReadGroupDescrs();
  const std::vector<unsigned int> numbers = {1, 2, p->LastReservedInode() + 1, p->InodesPerGroup() + 1,
                                             p->InodeCount()};
  std::vector<std::string> requests;
  for (unsigned int n : numbers) requests.push_back("imap <" + std::to_string(n) + ">");
  const auto answers = ExtTest::Debugfs(m_dir, m_path, requests);
  ASSERT_EQ(answers.size(), numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto at = answers[i].find("located at block ");
    ASSERT_NE(at, std::string::npos) << answers[i];
    EXPECT_EQ(p->InodeToBlock(numbers[i] - 1), std::stoull(answers[i].substr(at + 17))) << numbers[i];
  }
}

std::string RecipeName(const ::testing::TestParamInfo<Recipe>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Recipes, ExtRecipeTest, ::testing::ValuesIn(kRecipes), RecipeName);

// Every block of a small flex_bg volume, against the metadata dumpe2fs
// lists.
TEST(ExtPlacement, IsMetadataBlockAgreesForEveryBlockOfAFlexVolume) {
  for (const char* args : {"-t ext4 -O ^metadata_csum,uninit_bg -b 4096 -g 1024 -G 4",
                           "-t ext4 -O ^metadata_csum,^flex_bg -b 1024 -g 2048", "-t ext2 -b 1024 -g 2048"}) {
    SCOPED_TRACE(args);
    Testing::TempDir dir;
    const std::string path = MakeImage(dir, "fs.img", 16, args);
    auto disk = ExtTest::OpenDisk(path);
    const int type = std::string(args).find("ext4") != std::string::npos ? 4 : 6;
    auto p = Open(disk.get(), type);
    p->ReadGroupDescrs();
    std::set<unsigned long long> metadata;
    for (unsigned long long b = 0; b < p->FirstDataBlock(); ++b) metadata.insert(b);
    for (const auto& g : DumpGroups(path)) {
      if (g.superblock) metadata.insert(g.first);
      for (unsigned long long b = g.descFirst; g.descFirst != 0 && b <= g.descLast; ++b) metadata.insert(b);
      metadata.insert(g.blockBitmap);
      metadata.insert(g.inodeBitmap);
      for (unsigned long long b = g.tableFirst; b <= g.tableLast; ++b) metadata.insert(b);
    }
    unsigned int mismatches = 0;
    for (unsigned long long b = 0; b < p->GetBlockCount(); ++b)
      if (p->IsMetadataBlock(b) != (metadata.count(b) != 0) && ++mismatches < 5) ADD_FAILURE() << "block " << b;
    EXPECT_EQ(mismatches, 0u);
    EXPECT_INTERNAL(p->IsMetadataBlock(p->GetBlockCount()), "Internal error: invalid block");
  }
}

TEST(ExtPlacement, SparseSuperblockGroups) {
  Testing::TempDir dir;
  const std::string path = MakeImage(dir, "fs.img", 8, "-t ext2 -b 1024 -g 256 -N 2048");
  auto disk = ExtTest::OpenDisk(path);
  auto p = Open(disk.get(), 6);
  std::vector<unsigned int> with;
  for (unsigned int g = 0; g < 126; ++g)
    if (p->ContainsSuperblock(g)) with.push_back(g);
  EXPECT_EQ(with, (std::vector<unsigned int>{0, 1, 3, 5, 7, 9, 25, 27, 49, 81, 125}));
  EXPECT_EQ(resizer::Ext2fsProcessor::SuperblocksCount(resizer::ExtOption::kSparseSuper, 126), 11u);
  EXPECT_EQ(resizer::Ext2fsProcessor::SuperblocksCount(resizer::ExtOption::kSparseSuper, 2), 2u);
  EXPECT_EQ(resizer::Ext2fsProcessor::SuperblocksCount(0, 126), 126u);
}

}  // namespace
