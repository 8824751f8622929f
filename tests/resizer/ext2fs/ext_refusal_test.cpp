// Superblocks the ext processors refuse, made by patching images mke2fs
// made (bytes, or debugfs ssv), and the saved information.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "resizer/errors.h"
#include "resizer/factory.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ext2fs/ext_fixture.h"

namespace ext_refusal_test {

using ExtTest::MakeImage;

enum Base { kExt4, kExt2, kExt4MetaBg, kExt3 };

const char* BaseArgs(Base base) {
  switch (base) {
    case kExt4: return "-t ext4 -O ^metadata_csum -b 1024";
    case kExt2: return "-t ext2 -b 1024";
    case kExt3: return "-t ext3 -b 1024";
    case kExt4MetaBg: return "-t ext4 -O ^metadata_csum,meta_bg,^resize_inode -b 1024";
  }
  return "";
}

// One change of a superblock field at `offset`: set, or, clear bits, add, or
// copy the field at `value`.
struct Patch {
  unsigned int offset;
  unsigned int width;
  char op;
  unsigned long long value;
};

void Apply(const std::string& path, const Patch& patch) {
  const std::size_t at = 1024 + patch.offset;
  auto bytes = Testing::ReadFile(path, at, patch.width);
  unsigned long long v = 0;
  for (unsigned int i = 0; i < patch.width; ++i) v |= static_cast<unsigned long long>(bytes[i]) << (8 * i);
  switch (patch.op) {
    case '=': v = patch.value; break;
    case '|': v |= patch.value; break;
    case '&': v &= ~patch.value; break;
    case '+': v += patch.value; break;
    case '-': v -= patch.value; break;
    case 'c': {
      auto from = Testing::ReadFile(path, 1024 + patch.value, patch.width);
      v = 0;
      for (unsigned int i = 0; i < patch.width; ++i) v |= static_cast<unsigned long long>(from[i]) << (8 * i);
      break;
    }
  }
  for (unsigned int i = 0; i < patch.width; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  Testing::WriteFile(path, at, bytes);
}

struct Refusal {
  const char* name;
  Base base;
  int type;
  std::vector<Patch> patches;
  const char* debugfs;
  unsigned int code;
};

const Refusal kRefusals[] = {
    {"magic", kExt4, 4, {{0x38, 2, '=', 0x1234}}, "", 0x70005},
    {"log_block_size_ext4", kExt4, 4, {{0x18, 4, '=', 7}}, "", 0x70005},
    {"log_block_size_ext2", kExt2, 6, {{0x18, 4, '=', 4}}, "", 0x70005},
    {"block_count_zero", kExt4, 4, {{0x04, 4, '=', 0}}, "", 0x70005},
    {"block_count_2_48", kExt4, 4, {{0x150, 4, '=', 0x10000}}, "", 0x70005},
    {"block_count_huge", kExt4, 4, {{0x150, 4, '=', 0xFFFF}}, "", 0x70005},
    {"desc_size_small", kExt4, 4, {{0xFE, 2, '=', 32}}, "", 0x70005},
    {"desc_size_not_dividing", kExt4, 4, {{0xFE, 2, '=', 96}}, "", 0x70005},
    {"desc_size_large", kExt4, 4, {{0xFE, 2, '=', 2048}}, "", 0x70005},
    {"first_ino", kExt4, 4, {{0x54, 4, '=', 10}}, "", 0x70005},
    {"blocks_per_group_zero", kExt4, 4, {{0x20, 4, '=', 0}}, "", 0x70005},
    {"blocks_per_group_beyond_bitmap", kExt2, 6, {{0x20, 4, '=', 8200}}, "", 0x70005},
    {"inodes_per_group_zero", kExt4, 4, {{0x28, 4, '=', 0}}, "", 0x70005},
    {"inode_size_small", kExt4, 4, {{0x58, 2, '=', 100}}, "", 0x70005},
    {"inode_size_not_dividing", kExt4, 4, {{0x58, 2, '=', 384}}, "", 0x70005},
    {"inode_count", kExt4, 4, {{0x00, 4, '+', 1}}, "", 0x70005},
    {"first_data_block", kExt4, 4, {{0x14, 4, '=', 0xFFFFFFFF}}, "", 0x70005},
    {"meta_bg_with_resize_inode", kExt4, 4, {{0x60, 4, '|', 0x10}}, "", 0x70005},
    {"reserved_gdt_without_resize_inode", kExt4MetaBg, 4, {{0xCE, 2, '=', 5}}, "", 0x70005},
    {"first_meta_bg_beyond_table", kExt4MetaBg, 4, {{0x104, 4, '=', 1000}}, "", 0x70005},
    {"log_groups_per_flex", kExt4, 4, {{0x174, 1, '=', 32}}, "", 0x70005},
    {"journal_inum_zero", kExt4, 4, {{0xE0, 4, '=', 0}}, "", 0x70005},
    {"journal_inum_5", kExt3, 5, {}, "ssv journal_inum 5", 0x70005},
    {"journal_inum_beyond", kExt4, 4, {{0xE0, 4, '=', 0x7FFFFFFF}}, "", 0x70005},
    {"recover_without_journal", kExt4, 4, {{0x5C, 4, '&', 0x4}, {0x60, 4, '|', 0x4}}, "", 0x70005},
    {"free_blocks_all", kExt4, 4, {{0x0C, 4, 'c', 0x04}}, "", 0x70005},
    {"reserved_blocks_all", kExt2, 6, {{0x08, 4, 'c', 0x04}}, "", 0x70005},
    {"free_inodes_all", kExt4, 4, {{0x10, 4, 'c', 0x00}}, "", 0x70005},
    {"creator_os", kExt4, 4, {}, "ssv creator_os 1", 0x7000A},
    {"rev_level", kExt2, 6, {}, "ssv rev_level 2", 0x7000A},
    {"cluster_size", kExt4, 4, {{0x1C, 4, '=', 1}}, "", 0x7000A},
    {"clusters_per_group", kExt3, 5, {{0x24, 4, '+', 8}}, "", 0x7000A},
    {"first_data_block_zero_at_1k", kExt2, 6, {{0x14, 4, '=', 0}}, "", 0x7000A},
    {"ext2_as_ext3", kExt2, 5, {}, "", 0x70005},
    {"ext2_as_ext4", kExt2, 4, {}, "", 0x70005},
    {"ext3_as_ext2", kExt3, 6, {}, "", 0x70005},
    {"ext3_as_ext4", kExt3, 4, {}, "", 0x70005},
    {"ext4_as_ext3", kExt4, 5, {}, "", 0x70005},
    {"ext4_as_ext2", kExt4, 6, {}, "", 0x70005},
};

class ExtRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(ExtRefusalTest, ReadSuperblockRefuses) {
  const Refusal& r = GetParam();
  Testing::TempDir dir;
  const std::string path = MakeImage(dir, "fs.img", 16, BaseArgs(r.base), r.debugfs);
  for (const Patch& patch : r.patches) Apply(path, patch);
  auto disk = ExtTest::OpenDisk(path);
  // Only "not this file system" lets detection try another class.
  try {
    ExtTest::Open(disk.get(), r.type);
    ADD_FAILURE() << "accepted";
  } catch (const resizer::InvalidFileSystem& e) {
    EXPECT_EQ(e.GetCode(), r.code) << ResizerTest::TextOf(e);
    EXPECT_EQ(r.code, 0x70005u);
  } catch (const resizer::ErrorInSuperblock& e) {
    EXPECT_EQ(e.GetCode(), r.code) << ResizerTest::TextOf(e);
  }
}

std::string RefusalName(const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Table, ExtRefusalTest, ::testing::ValuesIn(kRefusals), RefusalName);

TEST(ExtRefusal, APartitionOneBlockShortIsTheSizeError) {
  Testing::TempDir dir;
  const std::string path = MakeImage(dir, "fs.img", 16, BaseArgs(kExt4));
  auto disk = ExtTest::OpenDisk(path);
  const unsigned long long sectors = disk->GetMaxAbsSector() + 1;
  EXPECT_NO_THROW(ExtTest::Open(disk.get(), 4, sectors));
  try {
    ExtTest::Open(disk.get(), 4, sectors - 2);
    ADD_FAILURE() << "accepted";
  } catch (const resizer::ErrorInSuperblock& e) {
    EXPECT_EQ(e.GetCode(), 0x70006u);
    // Both sizes, in the partition's sectors: a 16 MiB file system of 4 KiB blocks.
    EXPECT_EQ(ResizerTest::TextOf(e), "The file system is larger than its partition: " + std::to_string(sectors) +
                                          " sectors in a partition of " + std::to_string(sectors - 2));
  }
  // Too small to hold the superblock at all: not an ext file system.
  EXPECT_THROW(ExtTest::Open(disk.get(), 4, 3), resizer::InvalidFileSystem);
  // Blocks smaller than the disk's sectors.
  auto big = ExtTest::OpenDisk(path, 4096);
  EXPECT_THROW(ExtTest::Open(big.get(), 4), resizer::InvalidFileSystem);
}

TEST(ExtRefusal, ARevisionZeroSuperblockIgnoresTheDynamicFields) {
  Testing::TempDir dir;
  const std::string path = MakeImage(dir, "fs.img", 8, "-t ext2 -r 0 -b 1024");
  Apply(path, {0x54, 4, '=', 3});
  Apply(path, {0x58, 2, '=', 100});
  auto disk = ExtTest::OpenDisk(path);
  auto p = ExtTest::Open(disk.get(), 6);
  EXPECT_EQ(p->InodeSize(), 128u);
  EXPECT_EQ(p->LastReservedInode(), 10u);
}

TEST(ExtRefusal, JournalInodeEightIsAcceptedBelowTheFirstInode) {
  Testing::TempDir dir;
  const std::string path = MakeImage(dir, "fs.img", 16, BaseArgs(kExt3));
  Apply(path, {0x54, 4, '=', 20});
  Apply(path, {0x10, 4, '-', 9});
  auto disk = ExtTest::OpenDisk(path);
  auto p = ExtTest::Open(disk.get(), 5);
  EXPECT_EQ(p->JournalInodeIndex(), 7);
  EXPECT_EQ(p->LastReservedInode(), 19u);
}

// Newer ext4 features end the detection at ext4: the volume is never
// handed to the ext3 or ext2 class, which would misread it. The text names
// the feature as dumpe2fs does, so that the warning of a backup that keeps
// the volume's sectors says what it did not know.
TEST(ExtRefusal, UnsupportedExt4FeaturesAreAVersionErrorFromExt4Only) {
  EnableEXT2FS();
  EnableEXT3FS();
  EnableEXT4FS();
  struct Case {
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {"-t ext4 -O inline_data", "ext4 feature 'inline_data' (0x8000) is not known"},
      {"-t ext4 -O casefold", "ext4 feature 'casefold' (0x20000) is not known"},
      {"-t ext4 -O large_dir", "ext4 feature 'large_dir' (0x4000) is not known"},
      {"-t ext4 -O encrypt", "ext4 feature 'encrypt' (0x10000) is not known"},
      {"-t ext4 -O quota", "ext4 feature 'quota' (0x100) is not known"},
      {"-t ext4 -O bigalloc -C 16384", "ext4 feature 'bigalloc' (0x200) is not known"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Testing::TempDir dir;
    const std::string path = MakeImage(dir, "fs.img", 16, c.args);
    auto disk = ExtTest::OpenDisk(path);
    for (int stated : {0, 5, 6}) {
      PartitionParameters params;
      params.Disk = disk.get();
      params.SectorSize = 512;
      params.Size = disk->GetMaxAbsSector() + 1;
      params.FSType = static_cast<fs_type>(stated);
      params.CandidateTypes = (1u << 4) | (1u << 5) | (1u << 6);
      try {
        delete resizer::DetectSourceFSProcessor(0, params);
        ADD_FAILURE() << "accepted";
      } catch (const resizer::ErrorInSuperblock& e) {
        EXPECT_EQ(e.GetCode(), 0x7000Au);
        EXPECT_EQ(static_cast<int>(e.GetFSType()), 4);
        EXPECT_EQ(ResizerTest::TextOf(e), c.text);
      }
    }
    EXPECT_THROW(ExtTest::Open(disk.get(), 5), resizer::InvalidFileSystem);
    EXPECT_THROW(ExtTest::Open(disk.get(), 6), resizer::InvalidFileSystem);
  }
}

// What mkfs.ext4 makes by default today (metadata_csum, 64bit, flex_bg,
// huge_file, dir_nlink, extra_isize) and with the seed and orphan file that
// newer releases add: ext4's, never ext3's or ext2's.
TEST(ExtRefusal, TodaysDefaultExt4IsExt4s) {
  EnableEXT2FS();
  EnableEXT3FS();
  EnableEXT4FS();
  for (const char* args : {"-t ext4", "-t ext4 -b 1024", "-t ext4 -O metadata_csum_seed,orphan_file", "-t ext4 -O ^64bit"}) {
    SCOPED_TRACE(args);
    Testing::TempDir dir;
    const std::string path = MakeImage(dir, "fs.img", 16, args);
    auto disk = ExtTest::OpenDisk(path);
    EXPECT_NO_THROW(ExtTest::Open(disk.get(), 4));
    EXPECT_THROW(ExtTest::Open(disk.get(), 5), resizer::InvalidFileSystem);
    EXPECT_THROW(ExtTest::Open(disk.get(), 6), resizer::InvalidFileSystem);
  }
}

// A metadata_csum superblock whose checksum does not hold is one the kernel
// refuses: not imaged by what it says.
TEST(ExtRefusal, ASuperblockWhoseChecksumFailsIsRefused) {
  EnableEXT4FS();
  Testing::TempDir dir;
  const std::string path = MakeImage(dir, "fs.img", 16, "-t ext4 -L checked");
  Apply(path, {0x78, 1, '=', 'C'});
  auto disk = ExtTest::OpenDisk(path);
  try {
    ExtTest::Open(disk.get(), 4);
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), resizer::InvalidFileSystem::kCode);
    EXPECT_EQ(ResizerTest::TextOf(e), "the ext4 superblock's checksum does not match its contents");
  }
}

TEST(ExtSavedInformation, LoadThenSaveKeepsEveryField) {
  Testing::TempDir dir;
  const std::string path = MakeImage(dir, "fs.img", 16, "-t ext4 -b 2048 -L saved");
  auto disk = ExtTest::OpenDisk(path);
  auto p = ExtTest::Open(disk.get(), 4);
  PartitionParameters first;
  p->SaveInformation(first);
  EXPECT_EQ(static_cast<int>(first.FSType), 4);
  EXPECT_EQ(first.BlockSize, 4u);
  EXPECT_EQ(first.BlockCount, p->GetBlockCount());
  EXPECT_EQ(first.FSOptions, p->Options());
  EXPECT_EQ(first.InodeSize, p->InodeSize());
  EXPECT_EQ(first.InodeCount, p->InodeCount());
  EXPECT_EQ(first.BytesPerInode, p->BlocksPerGroup() * 2048ull / p->InodesPerGroup());
  EXPECT_EQ(first.VolumeLabel[0], 's');
  // Every counter of the record, set to values of its own.
  first.HardLinkCount = 3;
  first.SymLinkCount = 4;
  first.BlockDeviceCount = 5;
  first.CharDeviceCount = 6;
  first.SocketCount = 7;
  first.FifoCount = 8;
  first.JournalSize = 1024;
  first.FilesCount = 9;
  first.DirectoriesCount = 10;
  first.FileBytes = 11;
  first.Flags = 0x18;
  first.MinimalCloneSize = 12;
  first.BadBlockCount = 13;
  first.FreeInodeCount = 14;
  resizer::ExtSavedInformation area;
  area.highestUsedSectors = 400;
  area.requiredBlocks = 15;
  area.journalTotalBlocks = 1030;
  area.largeFile = true;
  area.hugeFile = true;
  area.EncodeTo(first.FSSpecific);

  resizer::Ext4fsProcessor loaded;
  loaded.LoadInformation(first);
  PartitionParameters second;
  loaded.SaveInformation(second);
  EXPECT_EQ(second.FSType, first.FSType);
  EXPECT_EQ(second.FreeBlockCount, first.FreeBlockCount);
  EXPECT_EQ(second.BlockSize, first.BlockSize);
  EXPECT_EQ(second.BlockCount, first.BlockCount);
  EXPECT_EQ(second.FSSize, first.FSSize);
  EXPECT_EQ(second.FSOptions, first.FSOptions);
  EXPECT_EQ(second.InodeSize, first.InodeSize);
  EXPECT_EQ(second.InodeCount, first.InodeCount);
  EXPECT_EQ(second.FreeInodeCount, first.FreeInodeCount);
  EXPECT_EQ(second.BytesPerInode, first.BytesPerInode);
  EXPECT_EQ(second.HardLinkCount, first.HardLinkCount);
  EXPECT_EQ(second.SymLinkCount, first.SymLinkCount);
  EXPECT_EQ(second.BlockDeviceCount, first.BlockDeviceCount);
  EXPECT_EQ(second.CharDeviceCount, first.CharDeviceCount);
  EXPECT_EQ(second.SocketCount, first.SocketCount);
  EXPECT_EQ(second.FifoCount, first.FifoCount);
  EXPECT_EQ(second.JournalSize, first.JournalSize);
  EXPECT_EQ(second.FilesCount, first.FilesCount);
  EXPECT_EQ(second.DirectoriesCount, first.DirectoriesCount);
  EXPECT_EQ(second.FileBytes, first.FileBytes);
  EXPECT_EQ(second.Flags, first.Flags);
  EXPECT_EQ(second.MinimalCloneSize, first.MinimalCloneSize);
  EXPECT_EQ(second.BadBlockCount, first.BadBlockCount);
  EXPECT_EQ(std::memcmp(second.FSSpecific, first.FSSpecific, sizeof first.FSSpecific), 0);
  EXPECT_EQ(std::memcmp(second.VolumeLabel, first.VolumeLabel, sizeof first.VolumeLabel), 0);
  EXPECT_EQ(std::memcmp(second.SerialNumber, first.SerialNumber, sizeof first.SerialNumber), 0);
}

}  // namespace
