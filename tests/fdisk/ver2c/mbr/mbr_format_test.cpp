#include <gtest/gtest.h>

#include "fdisk/ver2c/mbr/mbr_format.h"

namespace mbr_format_test {

using namespace Fdisk::Mbr;

TEST(FdiskMbrFormat, EntryFieldsAreLittleEndianAtTheirOffsets) {
  unsigned char raw[16] = {0x80, 1, 2, 3, 0x83, 5, 6, 7, 0x00, 0x08, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12};
  PartitionTableEntry e = PartitionTableEntry::FromBytes(raw);
  EXPECT_EQ(e.GetStatus(), 0x80u);
  EXPECT_EQ(e.GetStoredType(), 0x83u);
  EXPECT_EQ(e.GetStart(), 2048u);
  EXPECT_EQ(e.GetCount(), 0x12345678u);
  EXPECT_FALSE(e.IsFree());
  e.SetStart(0xA1B2C3D4);
  unsigned char out[16];
  e.ToBytes(out);
  EXPECT_EQ(out[8], 0xD4);
  EXPECT_EQ(out[11], 0xA1);
  // Free means type 0 and first sector 0; a concealed entry is not free.
  PartitionTableEntry concealed;
  concealed.SetStart(63);
  EXPECT_FALSE(concealed.IsFree());
  EXPECT_TRUE(PartitionTableEntry().IsFree());
}

TEST(FdiskMbrFormat, ExtensionRecordChecksumAndValidity) {
  PartitionTableData d;
  EXPECT_TRUE(d.HasSignature());
  EXPECT_FALSE(d.IsExtensionValid());
  d.SetHiddenType(2, 0);
  EXPECT_TRUE(d.IsExtensionValid());
  const unsigned char* b = d.Bytes();
  EXPECT_EQ(b[430 - 426], 0);
  EXPECT_EQ(b[438 - 426], 0x0E);
  EXPECT_EQ(b[439 - 426], 0x00);
  EXPECT_EQ(b[437 - 426], 0xF2);
  d.SetHiddenType(1, 0x83);
  EXPECT_TRUE(d.IsExtensionValid());
  EXPECT_EQ(d.GetHiddenType(1), 0x83u);
  // Damaging the check byte invalidates the record.
  d.Bytes()[437 - 426] ^= 1;
  EXPECT_FALSE(d.IsExtensionValid());
  // Uninterpreted bytes keep their values through a rewrite.
  d.Bytes()[0] = 0x11;
  d.Bytes()[434 - 426] = 0x22;
  d.SetHiddenType(3, 0);
  EXPECT_EQ(d.Bytes()[0], 0x11);
  EXPECT_EQ(d.Bytes()[434 - 426], 0x22);
  EXPECT_TRUE(d.IsExtensionValid());
}

TEST(FdiskMbrFormat, FreeSlotOrders) {
  PartitionTableData d;
  PartitionTableEntry used;
  used.SetStoredType(0x83);
  used.SetStart(1);
  EXPECT_EQ(d.GetFreeIndex(true), 0u);
  EXPECT_EQ(d.GetFreeIndex(false), 1u);
  d.SetEntry(1, used);
  d.SetEntry(2, used);
  EXPECT_EQ(d.GetFreeIndex(false), 3u);
  EXPECT_EQ(d.GetFreeIndex(true), 0u);
  d.SetEntry(0, used);
  d.SetEntry(3, used);
  EXPECT_EQ(d.GetFreeIndex(true), kNoSlot);
  EXPECT_EQ(d.GetFreeIndex(false), kNoSlot);
  EXPECT_FALSE(d.IsEmpty());
  EXPECT_TRUE(PartitionTableData().IsEmpty());
}

TEST(FdiskMbrFormat, HiddenFormsOfTypeBytes) {
  struct Case {
    unsigned int stored, record;
    HiddenMode mode;
    unsigned int type;
  };
  const Case cases[] = {
      {0x17, 0, HiddenModeHidden, 0x07},   {0x17, 0x83, HiddenModeVisible, 0x17},
      {0x1B, 0, HiddenModeHidden, 0x0B},   {0x93, 0, HiddenModeVisible, 0x93},  // 0x83 is not hidable
      {0xBB, 0x83, HiddenModeHidden, 0x83}, {0xBB, 0, HiddenModeVisible, 0xBB},
      {0x00, 0x83, HiddenModeConcealed, 0x83}, {0x00, 0, HiddenModeVisible, 0},
      {0x83, 0, HiddenModeVisible, 0x83},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.stored << "/" << c.record);
    const DecodedType d = DecodeType(c.stored, c.record);
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_EQ(d.type, c.type);
  }
  EXPECT_EQ(EncodeType(0x07, HiddenModeHidden).stored, 0x17u);
  EXPECT_EQ(EncodeType(0x07, HiddenModeHidden).record, 0u);
  EXPECT_EQ(EncodeType(0x83, HiddenModeHidden).stored, 0xBBu);
  EXPECT_EQ(EncodeType(0x83, HiddenModeHidden).record, 0x83u);
  EXPECT_EQ(EncodeType(0x83, HiddenModeConcealed).stored, 0u);
  EXPECT_EQ(EncodeType(0x83, HiddenModeConcealed).record, 0x83u);
  EXPECT_TRUE(NeedsExtensionRecord(0x07, HiddenModeConcealed));
  EXPECT_FALSE(NeedsExtensionRecord(0x0C, HiddenModeHidden));
  // Every encoding reads back as what was encoded.
  for (unsigned int t = 1; t < 0x100; ++t) {
    for (HiddenMode m : {HiddenModeVisible, HiddenModeHidden, HiddenModeConcealed}) {
      const EncodedType e = EncodeType(t, m);
      const DecodedType d = DecodeType(e.stored, e.record);
      if (m == HiddenModeVisible && (t & 0x10) && ((t & 0xEF) == 0x07 || (t & 0xEF) <= 0x0E)) continue;
      if (m == HiddenModeVisible && t == 0xBB) continue;
      EXPECT_EQ(d.type, t) << std::hex << t << " mode " << m;
      EXPECT_EQ(d.mode, m) << std::hex << t;
    }
  }
}

TEST(FdiskMbrFormat, ChsLbaAdjustment) {
  EXPECT_EQ(AdjustTypeForLimit(0x05, true, true), 0x0Fu);
  EXPECT_EQ(AdjustTypeForLimit(0x0B, true, true), 0x0Cu);
  EXPECT_EQ(AdjustTypeForLimit(0x04, true, true), 0x0Eu);
  EXPECT_EQ(AdjustTypeForLimit(0x83, true, true), 0x83u);
  for (bool inMbr : {true, false}) {
    EXPECT_EQ(AdjustTypeForLimit(0x0F, inMbr, !inMbr), 0x05u);
    EXPECT_EQ(AdjustTypeForLimit(0x0C, inMbr, false), 0x0Bu);
    EXPECT_EQ(AdjustTypeForLimit(0x0E, inMbr, false), 0x04u);
  }
  // Entries of an EBR are never made LBA types.
  EXPECT_EQ(AdjustTypeForLimit(0x0B, false, true), 0x0Bu);
  EXPECT_EQ(AdjustTypeForLimit(0x0C, false, true), 0x0Bu);
}

}  // namespace
