#include "resizer/generic/image_parameters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"
#include "resizer/errors.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/factory.h"
#include "resizer/fs_saved_values.h"
#include "resizer/library/store.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"

namespace image_parameters_test {

using Bytes = std::vector<unsigned char>;

fs_type Fs(int v) { return static_cast<fs_type>(v); }

// The value of one record of a block, or "absent".
struct RecordValue {
  bool present = false;
  Bytes value;
};

RecordValue ValueOf(const Bytes& block, unsigned int id) {
  resizer::StoreReader r(block.data(), static_cast<unsigned int>(block.size()));
  RecordValue v;
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  v.present = r.GetPtr(id, p, n);
  if (v.present) v.value.assign(p, p + n);
  return v;
}

template <class T>
Bytes EncodeBlock(const T& params) {
  resizer::StoreBuilder b;
  resizer::Encode(params, b);
  return b.Export();
}

// Decodes a block completely (Done included); the error code, 0 on success.
template <class T>
unsigned int DecodeBlock(const Bytes& block, T& params) {
  try {
    resizer::StoreReader r(block.data(), static_cast<unsigned int>(block.size()));
    resizer::Decode(params, r);
    r.Done();
  } catch (const Common::Error& e) {
    return e.GetCode();
  }
  return 0;
}

Bytes Store(const std::vector<std::pair<unsigned int, Bytes>>& records) {
  resizer::StoreBuilder b;
  for (const auto& [id, value] : records) b.Add(id, value.data(), value.size(), true);
  return b.Export();
}

PartitionParameters Ext3() {
  PartitionParameters p;
  p.FSType = Fs(5);
  p.SectorSize = 512;
  p.FirstSector = 2048;
  p.Size = 204800;
  p.FSSize = 204800;
  p.BlockSize = 8;
  p.BlockCount = 25600;
  p.FreeBlockCount = 1000;
  p.InodeSize = 256;
  p.InodeCount = 51200;
  p.UsefulInformation = 1;
  p.FileBytes = 123456789;
  p.SafeShrinkSize = 4096;
  p.MinimalCloneSize = 90000;
  p.Flags = 0x41;
  p.RecordedSectors[0] = 2048 + 63;
  const char16_t* label = u"root";
  for (int i = 0; label[i] != 0; ++i) p.VolumeLabel[i] = label[i];
  std::memset(p.SerialNumber, 0x5A, sizeof p.SerialNumber);
  resizer::ExtSavedInformation ext;  // the ext processors' own layout
  ext.highestUsedSectors = 150000;
  ext.requiredBlocks = 7;
  ext.journalTotalBlocks = 99;  // not stored in images
  ext.hugeFile = true;
  ext.EncodeTo(p.FSSpecific);
  return p;
}

TEST(ImagePartitionRecords, RoundTripAndTheStoredForms) {
  PartitionParameters p = Ext3();
  p.FSOptions = 0x45;
  p.Error = resizer::CorruptInode(COMMON_LOCATION);
  const Bytes block = EncodeBlock(p);
  EXPECT_TRUE(ValueOf(block, 12).present);  // ext3 as flag 12
  for (unsigned int id : {23u, 25u, 134u}) {
    EXPECT_TRUE(ValueOf(block, id).present) << id;
    EXPECT_TRUE(ValueOf(block, id).value.empty()) << id;
  }
  EXPECT_FALSE(ValueOf(block, 24).present);
  EXPECT_EQ(ValueOf(block, 119).value, Bytes{0x12});
  EXPECT_EQ(ValueOf(block, 91).value, Bytes{63});
  EXPECT_FALSE(ValueOf(block, 8).present);
  EXPECT_TRUE(ValueOf(block, 115).present);
  EXPECT_TRUE(ValueOf(block, 104).present);

  PartitionParameters q;
  ASSERT_EQ(DecodeBlock(block, q), 0u);
  EXPECT_EQ(static_cast<int>(q.FSType), 5);
  EXPECT_EQ(q.FSOptions, 0x45u);
  EXPECT_EQ(q.FirstSector, 2048u);
  EXPECT_EQ(q.Size, 204800u);
  EXPECT_EQ(q.StatedFSSize, q.Size);
  EXPECT_EQ(q.BlockSize, 8u);
  EXPECT_EQ(q.FileBytes, 123456789u);
  EXPECT_EQ(q.SafeShrinkSize, 4096u);
  EXPECT_EQ(q.MinimalCloneSize, 90000u);
  EXPECT_EQ(q.Flags, 0x41u);
  EXPECT_EQ(q.RecordedSectors[0], 2048u + 63);
  EXPECT_EQ(q.UsefulInformation, 1);
  EXPECT_EQ(q.Error.GetCode(), 0x70012u);
  EXPECT_EQ(Common::WString(q.VolumeLabel), Common::ToWString(u"root"));
  EXPECT_EQ(std::memcmp(q.SerialNumber, p.SerialNumber, 16), 0);
  resizer::ExtSavedInformation ext;
  ext.DecodeFrom(q.FSSpecific);
  EXPECT_EQ(ext.highestUsedSectors, 150000u);
  EXPECT_EQ(ext.requiredBlocks, 7u);
  EXPECT_EQ(ext.journalTotalBlocks, 0u);
  EXPECT_FALSE(ext.largeFile);
  EXPECT_TRUE(ext.hugeFile);

  // Defaults for absent records: block 1, fs_size = size, checked.
  PartitionParameters d;
  ASSERT_EQ(DecodeBlock(Store({{11, {}}, {18, {0x10}}}), d), 0u);
  EXPECT_EQ(static_cast<int>(d.FSType), 6);
  EXPECT_EQ(d.BlockSize, 1u);
  EXPECT_EQ(d.FSSize, 16u);
  EXPECT_EQ(d.UsefulInformation, 1);
  // A stored fs_size of 0 (an empty record) reads as its absence, as it
  // would after being written again; a stored block size of 0 is damage.
  ASSERT_EQ(DecodeBlock(Store({{11, {}}, {18, {0x10}}, {19, {}}}), d), 0u);
  EXPECT_EQ(d.FSSize, 16u);
  PartitionParameters again;
  ASSERT_EQ(DecodeBlock(EncodeBlock(d), again), 0u);
  EXPECT_EQ(again.FSSize, 16u);
  EXPECT_EQ(DecodeBlock(Store({{3, {}}, {11, {}}, {18, {0x10}}}), d), 0x70020u);
}

TEST(ImagePartitionRecords, TypeFlagsLabelsAndErrorsAsStored) {
  PartitionParameters q;
  // Both ext3 and ext2 flags: ext3 is tested first.
  ASSERT_EQ(DecodeBlock(Store({{11, {}}, {12, {}}}), q), 0u);
  EXPECT_EQ(static_cast<int>(q.FSType), 5);
  EXPECT_EQ(DecodeBlock(Store({{18, {1}}}), q), 0x7001Fu);           // no type at all
  EXPECT_EQ(DecodeBlock(Store({{12, {}}, {23, {1}}}), q), 0x7001Fu);  // a set option bit

  PartitionParameters p = Ext3();
  for (unsigned int i = 0; i < 255; ++i) p.VolumeLabel[i] = static_cast<unsigned short>(0x0100 + i);
  Bytes block = EncodeBlock(p);
  EXPECT_EQ(ValueOf(block, 203).value.size(), 510u);
  ASSERT_EQ(DecodeBlock(block, q), 0u);
  EXPECT_EQ(std::memcmp(q.VolumeLabel, p.VolumeLabel, 255 * 2), 0);
  EXPECT_EQ(q.VolumeLabel[255], 0);
  EXPECT_EQ(DecodeBlock(Store({{12, {}}, {203, Bytes(511, 0x41)}}), q), 0x7001Fu);

  // A non-imaging error cannot be stored by number; it is kept as "an
  // error was there" instead of a number that would not read back.
  p.Error = Common::Error(COMMON_LOCATION, 0x100401u);
  ASSERT_EQ(DecodeBlock(EncodeBlock(p), q), 0u);
  EXPECT_EQ(q.Error.GetCode(), 0x70001u);

  p.FSType = Fs(17);
  resizer::StoreBuilder b;
  EXPECT_INTERNAL(resizer::Encode(p, b), "Internal error: unknown FS type");
}

TEST(ImagePartitionRecords, OlderLabelRecordByFileSystem) {
  // Record 34 of older images: UTF-16 for NTFS, the OEM code page for FAT
  // and HPFS (here made by uconv), UTF-8 for the others, nothing for raw.
  const std::string oem = Testing::Capture("printf 'DATEN \\303\\204\\303\\226\\303\\234\\303\\251' | uconv -f utf-8 -t ibm-850");
  ASSERT_EQ(oem.size(), 10u);
  Bytes fat(oem.begin(), oem.end());
  fat.push_back(0);  // a zero byte inside the 11 counts as a blank
  Bytes ntfs;
  for (char16_t c : std::u16string(u"Système")) {
    ntfs.push_back(static_cast<unsigned char>(c & 0xFF));
    ntfs.push_back(static_cast<unsigned char>(c >> 8));
  }
  const std::string utf8 = "données";
  const struct {
    unsigned int typeRecord;
    Bytes value;
    std::u16string label;
  } cases[] = {
      {14, fat, u"DATEN ÄÖÜé"},
      {13, ntfs, u"Système"},
      {12, Bytes(utf8.begin(), utf8.end()), u"données"},
      {9, Bytes(utf8.begin(), utf8.end()), u""},
  };
  for (const auto& c : cases) {
    PartitionParameters q;
    std::vector<std::pair<unsigned int, Bytes>> records = {{c.typeRecord, {}}, {34, c.value}};
    if (c.typeRecord == 13) records.push_back({102, {}});  // not the older NTFS form
    ASSERT_EQ(DecodeBlock(Store(records), q), 0u) << c.typeRecord;
    EXPECT_EQ(Common::WString(q.VolumeLabel), Common::ToWString(c.label.c_str())) << c.typeRecord;
  }
}

TEST(ImagePartitionRecords, FileSystemSpecificForms) {
  PartitionParameters p = Ext3();
  p.FSType = Fs(12);
  resizer::FatImageFields fat{};
  fat.Area[0] = 0x20;
  fat.Area[1] = 0x1000;
  fat.Value55 = 2;
  resizer::StoreFSSpecific(p, fat);
  const Bytes block = EncodeBlock(p);
  EXPECT_EQ(ValueOf(block, 54).value, (Bytes{0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}));
  PartitionParameters q;
  ASSERT_EQ(DecodeBlock(block, q), 0u);
  const auto back = resizer::LoadFSSpecific<resizer::FatImageFields>(q);
  EXPECT_EQ(back.Area[0], 0x20u);
  EXPECT_EQ(back.Area[1], 0x1000u);
  EXPECT_EQ(back.Value55, 2);

  // ReiserFS keeps "checked" in flag 138; jfs needs record 153.
  p.FSType = Fs(2);
  ASSERT_EQ(DecodeBlock(EncodeBlock(p), q), 0u);
  EXPECT_EQ(q.UsefulInformation, 1);
  p.UsefulInformation = 0;
  ASSERT_EQ(DecodeBlock(EncodeBlock(p), q), 0u);
  EXPECT_EQ(q.UsefulInformation, 0);
  ASSERT_EQ(DecodeBlock(Store({{132, {}}}), q), 0u);
  EXPECT_EQ(q.UsefulInformation, 0);

  // NTFS round trip keeps the eight values.
  p = Ext3();
  p.FSType = Fs(10);
  resizer::NtfsImageFields ntfs{};
  for (unsigned int i = 0; i < 8; ++i) ntfs.RequiredBlocks[i] = 1000 + i;
  ntfs.Value108[5] = 77;
  ntfs.Flag53 = true;
  resizer::StoreFSSpecific(p, ntfs);
  ASSERT_EQ(DecodeBlock(EncodeBlock(p), q), 0u);
  const auto n = resizer::LoadFSSpecific<resizer::NtfsImageFields>(q);
  EXPECT_EQ(n.RequiredBlocks[7], 1007u);
  EXPECT_EQ(n.Value108[5], 77u);
  EXPECT_TRUE(n.Flag53);
}

TEST(ImagePartitionRecords, OldNtfsRecordIsCheckedBeforeItDivides) {
  // b = journal + (inodes - 1) / block / sector size / 8 + 1.
  auto old = [](Bytes block, Bytes sectorSize, Bytes v52) {
    return Store({{13, {}}, {3, block}, {2, sectorSize}, {32, {0x01, 0x10}}, {47, {0x10}}, {52, v52}});
  };
  PartitionParameters q;
  ASSERT_EQ(DecodeBlock(old({8}, {0x00, 0x02}, {0x00, 0x01}), q), 0u);
  const auto n = resizer::LoadFSSpecific<resizer::NtfsImageFields>(q);
  // Journal 16, 0x1001 inodes, 8 sectors per block, 512-byte sectors.
  const unsigned long long b = 16 + (0x1001ull - 1) / 8 / 512 / 8 + 1;
  EXPECT_EQ(n.RequiredBlocks[0], 256 - b);
  EXPECT_EQ(n.RequiredBlocks[4], 256 - b);  // 8 << 4 = 128 is below 129
  EXPECT_EQ(n.RequiredBlocks[5], 0u);
  EXPECT_EQ(q.UsefulInformation, 0);
  EXPECT_EQ(DecodeBlock(old({8}, {0x00, 0x02}, {17}), q), 0x70020u);  // not above the reserved area
  EXPECT_EQ(DecodeBlock(old({0}, {0x00, 0x02}, {0x00, 0x01}), q), 0x70020u);  // block 0 stored
  EXPECT_EQ(DecodeBlock(Store({{13, {}}, {3, {8}}, {32, {0x01, 0x10}}, {52, {0x00, 0x01}}}), q), 0x70020u);
}

TEST(ImageExtraRecords, LettersNumbersSchemesAndNames) {
  ExtraPartitionParameters e;
  e.HighBackupLevel = true;
  e.Primary = true;
  e.HideMode = 2;
  e.MbrType = 0x83;
  for (unsigned char& l : e.Letters) l = 127;
  e.Letters[0] = 0;
  e.Letters[8] = 'C';
  e.Numbers[0] = 1;
  e.Numbers[1] = 0xFFFF;
  e.Numbers[2] = 0xFFFF;
  e.PartitionName[0] = 'a';
  e.PartitionName[1] = 'b';
  e.ParentIndex = 3;
  e.PSType = 8;
  e.Scheme.gpt.Name[0] = 0x0100;
  e.Scheme.gpt.Attributes = 1ull << 63;
  const Bytes block = EncodeBlock(e);
  EXPECT_EQ(ValueOf(block, 129).value, (Bytes{0x02, 0x61, 0x62}));
  EXPECT_EQ(ValueOf(block, 181).value, (Bytes{0x01, 0x00, 0x01}));
  EXPECT_TRUE(ValueOf(block, 61).present);
  EXPECT_TRUE(ValueOf(block, 61).value.empty());
  EXPECT_FALSE(ValueOf(block, 62).present);
  EXPECT_TRUE(ValueOf(block, 165).present);

  ExtraPartitionParameters q;
  ASSERT_EQ(DecodeBlock(block, q), 0u);
  EXPECT_TRUE(q.HighBackupLevel);
  EXPECT_TRUE(q.Primary);
  EXPECT_FALSE(q.Active);
  EXPECT_EQ(q.HideMode, 2u);
  EXPECT_EQ(q.Letters[0], 0);
  EXPECT_EQ(q.Letters[1], 127);
  EXPECT_EQ(q.Letters[8], 'C');
  EXPECT_EQ(q.Numbers[0], 1u);
  EXPECT_EQ(q.Numbers[2], 0xFFFFu);
  EXPECT_EQ(q.ParentIndex, 3u);
  EXPECT_EQ(q.PSType, 8u);
  EXPECT_EQ(q.Scheme.gpt.Name[0], 0x0100);
  EXPECT_EQ(q.Scheme.gpt.Attributes, 1ull << 63);
  EXPECT_EQ(Common::WString(q.PartitionName), Common::ToWString(u"ab"));

  // A name whose count does not fit its bytes or its field is corrupt.
  EXPECT_EQ(DecodeBlock(Store({{129, {0x03, 0x61, 0x62}}}), q), 0x70020u);
  EXPECT_EQ(DecodeBlock(Store({{129, {0x01, 0x61, 0x62, 0x63}}}), q), 0x70020u);
  Bytes longGpt(1 + 37, 0x41);
  longGpt[0] = 37;
  EXPECT_EQ(DecodeBlock(Store({{165, {}}, {181, longGpt}}), q), 0x70020u);

  for (unsigned int bad : {3u, 7u}) {
    e.HideMode = bad;
    resizer::StoreBuilder b;
    EXPECT_INTERNAL(resizer::Encode(e, b), "Internal error: unknown hide mode");
  }
  e.HideMode = 0;
  e.PSType = 6;
  resizer::StoreBuilder b;
  EXPECT_INTERNAL(resizer::Encode(e, b), "Internal error: unknown PS type");
}

TEST(ImageExtraRecords, DynamicDiskVolumesAndTheirLayout) {
  ExtraPartitionParameters e;
  for (unsigned char& l : e.Letters) l = 127;
  for (unsigned int& n : e.Numbers) n = 0xFFFF;
  e.PSType = 16;
  e.Scheme.ldm.VolumeType = 3;
  e.Scheme.ldm.VolumeState = 1;
  e.Scheme.ldm.Flags = 1u << 22;
  RaidExtent extents[3] = {{100, 50, 1}, {200, 60, 2}, {0x100000000ull, 70, 3}};
  RaidMember members[2] = {{1, 1, &extents[0]}, {2, 2, &extents[1]}};
  e.Raid.Type = 5;
  e.Raid.MemberCount = 2;
  e.Raid.Members = members;
  const Bytes block = EncodeBlock(e);
  EXPECT_TRUE(ValueOf(block, 172).present);
  EXPECT_TRUE(ValueOf(block, 178).present);
  EXPECT_TRUE(ValueOf(block, 209).present);
  EXPECT_TRUE(ValueOf(block, 208).present);
  EXPECT_FALSE(ValueOf(block, 207).present);
  // Planes of 8, 8, 12, 24 and 24 bytes before trimming.
  EXPECT_EQ(ValueOf(block, 188).value, (Bytes{1, 2}));
  EXPECT_EQ(ValueOf(block, 189).value, (Bytes{1, 2}));
  EXPECT_EQ(ValueOf(block, 192).value, (Bytes{1, 2, 3}));
  EXPECT_EQ(ValueOf(block, 190).value, (Bytes{100, 200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));

  ExtraPartitionParameters q;
  ASSERT_EQ(DecodeBlock(block, q), 0u);
  EXPECT_EQ(q.Scheme.ldm.VolumeType, 3u);
  EXPECT_EQ(q.Scheme.ldm.VolumeState, 1u);
  EXPECT_EQ(q.Scheme.ldm.Flags, 1u << 22);
  ASSERT_EQ(q.Raid.MemberCount, 2u);
  EXPECT_EQ(q.Raid.Type, 5);
  EXPECT_EQ(q.Raid.Members[0].ExtentCount, 1u);
  ASSERT_EQ(q.Raid.Members[1].ExtentCount, 2u);
  EXPECT_EQ(q.Raid.Members[1].Value, 2u);
  EXPECT_EQ(q.Raid.Members[1].Extents[1].Start, 0x100000000ull);
  EXPECT_EQ(q.Raid.Members[1].Extents[1].Size, 70u);
  EXPECT_EQ(q.Raid.Members[1].Extents[1].DiskNumber, 3u);
  EXPECT_EQ(q.Raid.Members[0].Extents[0].Start, 100u);

  ExtraPartitionParameters copy;
  CopyExtraPartitionParameters(copy, q);
  EXPECT_NE(copy.Raid.Members, q.Raid.Members);
  EXPECT_EQ(copy.Raid.Members[1].Extents[0].Start, 200u);
  FreeExtraPartitionParameters(copy);
  FreeExtraPartitionParameters(q);

  // Older images without 209: bit 21 follows number order 2 (absent counts).
  ExtraPartitionParameters old;
  ASSERT_EQ(DecodeBlock(Store({{166, {}}, {170, {}}}), old), 0u);
  EXPECT_EQ(old.Scheme.ldm.Flags, 1u << 21);
  FreeExtraPartitionParameters(old);

  e.Scheme.ldm.VolumeType = 9;
  resizer::StoreBuilder b;
  EXPECT_INTERNAL(resizer::Encode(e, b), "Internal error: unknown LDM volume type");
  e.Scheme.ldm.VolumeType = 1;
  e.Scheme.ldm.VolumeState = 4;
  EXPECT_INTERNAL(resizer::Encode(e, b), "Internal error: unknown LDM volume state");
}

// A striped or RAID-5 volume's chunk size goes in a record of its own, one
// of those a reader that does not know them passes by; a volume without one
// (a simple volume, an older archive's) writes none and reads back 0.
TEST(ImageExtraRecords, TheChunkSizeOfADynamicVolumeIsAnOptionalRecord) {
  constexpr unsigned int kStripeRecord = 32787;
  static_assert(kStripeRecord >= resizer::kOptionalRecord);
  ExtraPartitionParameters e;
  e.PSType = 16;
  e.Scheme.ldm.VolumeType = 4;
  e.Scheme.ldm.VolumeState = 1;
  e.Scheme.ldm.StripeSize = 0x180;
  RaidExtent extents[2] = {{2048, 8192, 1}, {2048, 8192, 2}};
  RaidMember members[1] = {{1, 2, extents}};
  e.Raid.Type = 4;
  e.Raid.MemberCount = 1;
  e.Raid.Members = members;
  const Bytes block = EncodeBlock(e);
  EXPECT_EQ(ValueOf(block, kStripeRecord).value, (Bytes{0x80, 0x01}));
  ExtraPartitionParameters q;
  ASSERT_EQ(DecodeBlock(block, q), 0u);
  EXPECT_EQ(q.Scheme.ldm.StripeSize, 0x180u);
  EXPECT_EQ(q.Scheme.ldm.VolumeType, 4u);
  FreeExtraPartitionParameters(q);

  e.Scheme.ldm.StripeSize = 0;
  const Bytes without = EncodeBlock(e);
  EXPECT_FALSE(ValueOf(without, kStripeRecord).present);
  ExtraPartitionParameters old;
  ASSERT_EQ(DecodeBlock(without, old), 0u);
  EXPECT_EQ(old.Scheme.ldm.StripeSize, 0u);
  FreeExtraPartitionParameters(old);
}

TEST(ImageExtraRecords, HugeLayoutCountsAreRefusedBeforeAllocating) {
  ExtraPartitionParameters q;
  const Bytes huge{0x00, 0x00, 0x00, 0x80};  // 2^31
  EXPECT_EQ(DecodeBlock(Store({{166, {}}, {187, huge}}), q), 0x70020u);
  // Extent counts that add up beyond the bound: two members of 2^31 each.
  Bytes counts{0, 0, 0, 0, 0, 0, 0x80, 0x80};  // planes of two 4-byte counts
  EXPECT_EQ(DecodeBlock(Store({{167, {}}, {187, {2}}, {189, counts}}), q), 0x70020u);
  EXPECT_EQ(DecodeBlock(Store({{167, {}}, {187, {0x01, 0x00, 0x01}}}), q), 0x70020u);  // 65537
}

TEST(ImageDiskRecords, SizeGeometryAndRefusals) {
  HardDiskParameters d;
  d.Number = 1;
  d.LastSector = 999999;
  d.Heads = 254;
  d.SectorsPerTrack = 63;
  d.SectorSize = 512;
  d.HasBiosNumber = true;
  d.BiosNumber = 0x80;
  d.InterfaceType = 9;
  std::strcpy(d.Model, "QEMU HARDDISK");
  d.OSType = 3;
  d.NtSerial = 0xDEADBEEF;
  d.Uefi = true;
  const Bytes block = EncodeBlock(d);
  EXPECT_EQ(ValueOf(block, 18).value, (Bytes{0x40, 0x42, 0x0F}));
  // The bytes of the maximal locus in their order: sectors per track, then
  // the highest head.
  EXPECT_EQ(ValueOf(block, 74).value, (Bytes{63}));
  EXPECT_EQ(ValueOf(block, 75).value, (Bytes{254}));
  EXPECT_TRUE(ValueOf(block, 149).present);
  HardDiskParameters q;
  ASSERT_EQ(DecodeBlock(block, q), 0u);
  EXPECT_EQ(q.LastSector, 999999u);
  EXPECT_EQ(q.Heads, 254);
  EXPECT_EQ(q.SectorsPerTrack, 63);
  EXPECT_EQ(q.Cylinders, 999999u / 255 / 63);
  EXPECT_TRUE(q.HasBiosNumber);
  EXPECT_EQ(q.BiosNumber, 0x80);
  EXPECT_EQ(q.InterfaceType, 9u);
  EXPECT_STREQ(q.Model, "QEMU HARDDISK");
  EXPECT_EQ(q.OSType, 3u);
  EXPECT_EQ(q.NtSerial, 0xDEADBEEFu);
  EXPECT_TRUE(q.Uefi);
  EXPECT_FALSE(q.StructuresOnly);

  EXPECT_EQ(DecodeBlock(Store({{74, {16}}}), q), 0x7001Fu);             // no size
  EXPECT_EQ(DecodeBlock(Store({{18, {}}, {74, {16}}}), q), 0x7001Fu);   // size 0
  EXPECT_EQ(DecodeBlock(Store({{18, {0xE8, 0x03}}}), q), 0x7001Fu);     // no sectors per track
  EXPECT_EQ(DecodeBlock(Store({{18, {0xE8, 0x03}}, {75, {15}}}), q), 0x7001Fu);
  EXPECT_EQ(DecodeBlock(Store({{18, {1}}, {74, {1}}, {88, Bytes(64, 'x')}}), q), 0x7001Fu);
  // One head is a head number of 0.
  ASSERT_EQ(DecodeBlock(Store({{18, {0xE8, 0x03}}, {74, {63}}}), q), 0u);
  EXPECT_EQ(q.Heads, 0);
  EXPECT_EQ(q.Cylinders, 999u / 63);

  // A disk without a geometry is stored with the default one, which reads.
  d.Heads = 0;
  d.SectorsPerTrack = 0;
  ASSERT_EQ(DecodeBlock(EncodeBlock(d), q), 0u);
  EXPECT_EQ(q.SectorsPerTrack, 63);
  EXPECT_EQ(q.Heads, 15);
  EXPECT_EQ(q.Cylinders, 999999u / 16 / 63);
}

TEST(ImageGroupRecords, MembersAsABitSet) {
  unsigned int members[3] = {0, 3, 9};
  GroupParameters g;
  g.OSType = 3;
  g.MemberCount = 3;
  g.Members = members;
  g.PSType = 16;
  g.GroupGuid[0] = 0x11;
  g.Name[0] = 'd';
  g.Name[1] = 'g';
  const Bytes block = EncodeBlock(g);
  EXPECT_EQ(ValueOf(block, 161).value, (Bytes{0x09, 0x02}));
  GroupParameters q;
  ASSERT_EQ(DecodeBlock(block, q), 0u);
  ASSERT_EQ(q.MemberCount, 3u);
  EXPECT_EQ(q.Members[2], 9u);
  EXPECT_EQ(q.OSType, 3u);
  EXPECT_EQ(q.GroupGuid[0], 0x11);
  EXPECT_EQ(Common::WString(q.Name), Common::ToWString(u"dg"));
  FreeGroupParameters(q);
}

TEST(ImageCompressionRecord, OnlyStoredIsRecorded) {
  for (int a : {1, 7, 11}) {
    resizer::StoreBuilder b;
    resizer::Encode(static_cast<compression_algorithm>(a), b);
    EXPECT_EQ(b.GetSize(), 0u) << a;
  }
  resizer::StoreBuilder b;
  resizer::Encode(compression_none, b);
  const Bytes block = b.Export();
  resizer::StoreReader r(block.data(), static_cast<unsigned int>(block.size()));
  compression_algorithm a = compression_fast;
  resizer::Decode(a, r);
  EXPECT_EQ(a, compression_none);
  for (int bad : {-1, 12}) {
    resizer::StoreBuilder c;
    EXPECT_INTERNAL(resizer::Encode(static_cast<compression_algorithm>(bad), c),
                    "Internal error: unknown compression algorithm");
  }
}

TEST(ImageParameterFlatFunctions, BuffersErrorsAndTheExtendedRecords) {
  // Only types with a processor are listed as candidates.
  resizer::RegisterCreator(Fs(5), []() -> resizer::FSProcessor* { return nullptr; });
  PartitionParameters p = Ext3();
  p.CandidateTypes = (1u << 5) | (1u << 0);
  p.WriteCounter = 99;
  ExtraPartitionParameters e;
  e.FilterBitmap = true;
  for (unsigned char& l : e.Letters) l = 127;
  std::vector<unsigned char> buffer(4096);
  unsigned int size = 10;
  Common::Error error = EncodePartitionParameters(buffer.data(), size, p, e);
  EXPECT_EQ(error.GetCode(), 0x70001u);
  EXPECT_EQ(ResizerTest::TextOf(error), "Internal error: buffer too small");
  size = static_cast<unsigned int>(buffer.size());
  ASSERT_TRUE(EncodePartitionParameters(buffer.data(), size, p, e).IsSuccess());
  const Bytes block(buffer.begin(), buffer.begin() + size);
  EXPECT_TRUE(ValueOf(block, 205).present);
  EXPECT_EQ(ValueOf(block, 121).value, Bytes{99});
  EXPECT_EQ(ValueOf(block, 120).value, Bytes{12});  // ext3's id 12, its zero high byte trimmed

  PartitionParameters q;
  ExtraPartitionParameters f;
  ASSERT_TRUE(DecodePartitionParameters(block.data(), size, q, f).IsSuccess());
  EXPECT_TRUE(f.FilterBitmap);
  EXPECT_EQ(q.WriteCounter, 99u);
  EXPECT_EQ(q.CandidateTypes, 1u << 5);
  // A block that the plain form does not understand completely.
  EXPECT_EQ(DecodePartitionParameters(block.data(), size, q).GetCode(), 0x7001Fu);
  EXPECT_EQ(DecodePartitionParameters(block.data(), 2, q).GetCode(), 0x70020u);

  FormatParameters format;
  format.FS = Fs(13);
  format.FSOptions = 1;
  format.FSOptionsMask = 3;
  format.SetVolumeLabel = true;
  format.NewSerialNumber = true;
  format.ExtPartitionStart = 63;
  Common::WString dir = Common::ToWString(u"merged");
  format.MergeDirName = dir.data();
  size = static_cast<unsigned int>(buffer.size());
  ASSERT_TRUE(EncodeFormatParameters(buffer.data(), size, format).IsSuccess());
  FormatParameters back;
  ASSERT_TRUE(DecodeFormatParameters(buffer.data(), size, back).IsSuccess());
  EXPECT_EQ(static_cast<int>(back.FS), 13);
  EXPECT_EQ(back.FSOptions, 1u);
  EXPECT_EQ(back.FSOptionsMask, 3u);
  EXPECT_TRUE(back.SetVolumeLabel);
  EXPECT_TRUE(back.NewSerialNumber);
  EXPECT_FALSE(back.MinimizeSize);
  EXPECT_EQ(back.ExtPartitionStart, 63u);
  ASSERT_NE(back.MergeDirName, nullptr);
  EXPECT_EQ(Common::WString(back.MergeDirName), dir);
  FreeFormatParameters(back);
}

}  // namespace
