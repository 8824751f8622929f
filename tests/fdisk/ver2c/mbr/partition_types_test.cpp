#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/text_table.h"
#include "fdisk/ver2c/mbr/partition_types.h"

namespace partition_types_test {

TEST(FdiskPartitionTypes, SetsOfTheSingleTypePredicates) {
  struct Row {
    const char* name;
    bool (*pred)(unsigned int);
    std::vector<unsigned int> accepted;
  };
  const Row rows[] = {
      {"Extended", Fdisk::IsPartitionTypeExtended, {0x05, 0x0F, 0x85}},
      {"Fat32", Fdisk::IsPartitionTypeFat32, {0x0B, 0x0C}},
      {"Lba", Fdisk::IsPartitionTypeLba, {0x0C, 0x0E, 0x0F}},
      {"LdmAware", Fdisk::IsPartitionTypeLdmAware, {0x05, 0x0F, 0x12, 0x84, 0xA0, 0xDE, 0xFE}},
      {"Msdos5", Fdisk::IsPartitionTypeMsdos5, {0x01, 0x04, 0x06}},
      {"Fat16", Fdisk::IsPartitionTypeFat16, {0x01, 0x04, 0x06, 0x0E}},
      {"Msdos71", Fdisk::IsPartitionTypeMsdos71, {0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E}},
      {"Hidable", Fdisk::IsPartitionTypeHidable, {0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C, 0x0E}},
      {"Os2", Fdisk::IsPartitionTypeOs2, {0x01, 0x04, 0x06, 0x07}},
      {"Winnt3", Fdisk::IsPartitionTypeWinnt3, {0x01, 0x04, 0x06, 0x07}},
      {"Winnt4", Fdisk::IsPartitionTypeWinnt4, {0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C, 0x0E}},
      {"Qnx", Fdisk::IsPartitionTypeQnx, {0x4D, 0x4E, 0x4F}},
      {"Unsup", Fdisk::IsPartitionTypeUnsup, {0x42, 0x44, 0x54, 0x55, 0xEE}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (unsigned int t = 0; t < 0x200; ++t) {
      const bool expected = std::find(row.accepted.begin(), row.accepted.end(), t) != row.accepted.end();
      EXPECT_EQ(row.pred(t), expected) << std::hex << t;
    }
    // A widened byte never wraps into a set.
    for (unsigned int v : row.accepted) EXPECT_FALSE(row.pred(v + 0x100));
  }
}

TEST(FdiskPartitionTypes, PairsAndValidity) {
  EXPECT_TRUE(Fdisk::ArePartitionTypesEqual(0x06, 0x0E));
  EXPECT_TRUE(Fdisk::ArePartitionTypesEqual(0x0B, 0x0C));
  EXPECT_TRUE(Fdisk::ArePartitionTypesEqual(0x83, 0x83));
  EXPECT_FALSE(Fdisk::ArePartitionTypesEqual(0x06, 0x0B));
  EXPECT_TRUE(Fdisk::ArePartitionTypesSimilar(0x06, 0x0B));
  EXPECT_TRUE(Fdisk::ArePartitionTypesSimilar(0x01, 0x0C));
  EXPECT_FALSE(Fdisk::ArePartitionTypesSimilar(0x07, 0x06));

  EXPECT_TRUE(Fdisk::IsPartitionTypeValid(0x42, false));
  EXPECT_FALSE(Fdisk::IsPartitionTypeValid(0x42, true));
  EXPECT_FALSE(Fdisk::IsPartitionTypeValid(0xEE, true));
  EXPECT_FALSE(Fdisk::IsPartitionTypeValid(0x05, false));
  EXPECT_FALSE(Fdisk::IsPartitionTypeValid(0x85, false));
  EXPECT_FALSE(Fdisk::IsPartitionTypeValid(0, false));
  EXPECT_TRUE(Fdisk::IsPartitionTypeValid(0x83, true));
  EXPECT_TRUE(Fdisk::IsPartitionTypeValid(0x100, true));
}

TEST(FdiskPartitionTypes, NameTable) {
  // The one table of the library: the classic model's names forward here,
  // and the texts are the message table's.
  auto text = [](const unsigned short* t) {
    std::u16string out;
    for (; t && *t; ++t) out.push_back(static_cast<char16_t>(*t));
    return out;
  };
  unsigned int count = 0;
  const Fdisk::PartitionTypeName* table = Fdisk::GetPartitionTypeTable(count);
  ASSERT_EQ(count, 174u);
  for (unsigned int i = 1; i < count; ++i) EXPECT_LT(table[i - 1].type, table[i].type);
  for (unsigned int i = 0; i < count; ++i) EXPECT_EQ(Fdisk::GetPartitionTypeText(table[i].type), *table[i].text);

  EXPECT_EQ(text(Fdisk::GetPartitionTypeText(0x00)), u"Unused");
  EXPECT_EQ(text(Fdisk::GetPartitionTypeText(0x07)), u"NTFS, HPFS");
  EXPECT_EQ(text(Fdisk::GetPartitionTypeText(0xBB)), u"Kestrom hidden");
  EXPECT_EQ(text(Fdisk::GetPartitionTypeText(0xFF)), u"Xenix BBT");
  EXPECT_EQ(Fdisk::GetPartitionTypeText(0xEE), TEXT_FDISK_PART_TYPE_EE);
  EXPECT_EQ(Fdisk::GetPartitionTypeText(0x39), TEXT_FDISK_PART_TYPE_39);
  for (unsigned int missing : {0x0Du, 0x15u, 0x100u, 0xFFFFFFFFu})
    EXPECT_EQ(Fdisk::GetPartitionTypeText(missing), nullptr) << std::hex << missing;
}

}  // namespace
