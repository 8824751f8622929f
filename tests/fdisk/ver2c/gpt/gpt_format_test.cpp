#include <gtest/gtest.h>

#include <zlib.h>

#include <vector>

#include "fdisk/ver2c/gpt/gpt_format.h"
#include "gpt_test_util.h"

namespace gpt_format_test {

using namespace Fdisk::Gpt;

TEST(FdiskGptFormat, HeaderFieldsAndCrc) {
  PartitionTableHeader h;
  h.SetSignature();
  h.SetRevision(kRevision);
  h.SetHeaderSize(92);
  h.SetMyLBA(1);
  h.SetAlternateLBA(0x123456789ull);
  h.SetPartitionEntryLBA(2);
  h.SetNumberOfPartitionEntries(128);
  h.SetSizeOfPartitionEntry(128);
  const unsigned char* b = h.Bytes();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 8), "EFI PART");
  EXPECT_EQ(b[10], 0x01);
  EXPECT_EQ(b[12], 92);
  EXPECT_EQ(b[32], 0x89);
  EXPECT_EQ(b[36], 0x01);
  h.UpdateCrc();
  PartitionTableHeader zeroed = h;
  zeroed.SetHeaderCRC32(0);
  EXPECT_EQ(h.GetHeaderCRC32(), crc32(0, zeroed.Bytes(), 92));
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);  // the standard check value
}

// A header changed in place is encoded back with its CRC over its own
// size, the bytes past the 92 the codec keeps included, so that CheckHeader
// takes it again; one larger than its sector is refused untouched.
TEST(FdiskGptFormat, AChangedHeaderIsEncodedBackIntoItsSector) {
  for (const unsigned int size : {92u, 100u}) {
    SCOPED_TRACE(size);
    std::vector<unsigned char> sector(512, 0);
    PartitionTableHeader h;
    h.SetSignature();
    h.SetRevision(kRevision);
    h.SetHeaderSize(size);
    h.SetMyLBA(1);
    sector[95] = 0x5A;  // past the codec's bytes: inside a 100-byte header
    ASSERT_TRUE(EncodeHeader(h, sector));
    PartitionTableHeader decoded;
    ASSERT_EQ(CheckHeader(sector, 1, decoded), HeaderCheck::kValid);
    decoded.SetAlternateLBA(4095);
    ASSERT_TRUE(EncodeHeader(decoded, sector));
    ASSERT_EQ(CheckHeader(sector, 1, decoded), HeaderCheck::kValid);
    EXPECT_EQ(decoded.GetAlternateLBA(), 4095u);
    EXPECT_EQ(sector[95], 0x5A);
    sector[95] ^= 1;
    EXPECT_EQ(CheckHeader(sector, 1, decoded), size > 95 ? HeaderCheck::kBadCrc : HeaderCheck::kValid);
  }
  std::vector<unsigned char> shorter(96, 0xEE);
  PartitionTableHeader h;
  h.SetHeaderSize(100);
  EXPECT_FALSE(EncodeHeader(h, shorter));
  EXPECT_EQ(shorter, std::vector<unsigned char>(96, 0xEE));
}

TEST(FdiskGptFormat, NamesAndFreeEntries) {
  SmartPartitionEntry e;
  EXPECT_TRUE(e.IsUnused());
  EXPECT_TRUE(e.IsFree());
  const std::string longName(40, 'x');
  e.SetName(GptTest::Wide(longName));
  EXPECT_EQ(GptTest::Narrow(e.GetName()), std::string(36, 'x'));  // cut, no terminator
  e.SetName(GptTest::Wide("ab"));
  EXPECT_EQ(GptTest::Narrow(e.GetName()), "ab");  // the old name is gone
  EXPECT_EQ(e.Bytes()[56 + 4], 0);
  EXPECT_EQ(e.Bytes()[56 + 6], 0);
  EXPECT_FALSE(e.IsUnused());
  EXPECT_TRUE(e.IsFree());
  e.SetPartitionTypeGUID(GuidBasicData());
  EXPECT_FALSE(e.IsFree());

  unsigned short dst[4] = {9, 9, 9, 9};
  const unsigned short src[] = {'a', 'b', 0};
  ConvertN(dst, src, 4);
  EXPECT_EQ(dst[2], 0);
  EXPECT_EQ(dst[3], 9);
}

TEST(FdiskGptFormat, TypeGuidsInDiskLayout) {
  // EFI system partition: C12A7328-F81F-11D2-BA4B-00A0C93EC93B.
  const unsigned char efi[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  EXPECT_EQ(GuidEfiSystem(), Fdisk::Guid::FromBytes(efi));
  EXPECT_EQ(Common::Guid2Text(GuidBasicData()), "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  EXPECT_EQ(Common::Guid2Text(GuidMicrosoftReserved()), "E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
  EXPECT_EQ(Common::Guid2Text(GuidLdmMetadata()), "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3");
  EXPECT_EQ(Common::Guid2Text(GuidLdmData()), "AF9B60A0-1431-4F62-BC68-3311714A69AD");
  EXPECT_EQ(Common::Guid2Text(GuidMbrScheme()), "024DEE41-33E7-11D3-9D69-0008C781F39F");
  EXPECT_TRUE(GuidNone().IsNull());
}

}  // namespace
