#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/fs_formats/ntfs_format.h"

namespace ntfs_format_test {

using resizer::NTFSBootSector;

// A protected record of `bytes` bytes with its array at `offset`, number `usn`
// written at the end of every stride and saved words 0x1100 + i.
std::vector<unsigned char> ProtectedRecord(unsigned int bytes, unsigned int offset, unsigned short usn) {
  std::vector<unsigned char> r(bytes, 0);
  Common::StoreLE32(r.data(), resizer::kNTFSFileMagic);
  Common::StoreLE16(r.data() + 4, static_cast<unsigned short>(offset));
  Common::StoreLE16(r.data() + 6, static_cast<unsigned short>(bytes / 512 + 1));
  Common::StoreLE16(r.data() + offset, usn);
  for (unsigned int i = 0; i < bytes / 512; ++i) {
    Common::StoreLE16(r.data() + offset + 2 + 2 * i, static_cast<unsigned short>(0x1100 + i));
    Common::StoreLE16(r.data() + (i + 1) * 512 - 2, usn);
  }
  return r;
}

TEST(NtfsUpdateSequence, UnpatchRestoresEveryStride) {
  for (unsigned int bytes : {512u, 1024u, 4096u}) {
    auto r = ProtectedRecord(bytes, 42, 7);
    ASSERT_TRUE(resizer::UnpatchRecord(r.data(), 42, bytes)) << bytes;
    for (unsigned int i = 0; i < bytes / 512; ++i)
      EXPECT_EQ(Common::LoadLE16(r.data() + (i + 1) * 512 - 2), 0x1100 + i);
  }
}

TEST(NtfsUpdateSequence, UnpatchRefusals) {
  struct Case {
    const char* what;
    unsigned int offset;
    unsigned int minimum;
    int countDelta;
    unsigned short usn;
    int brokenStride;
  };
  const Case cases[] = {
      {"number 0", 42, 42, 0, 0, -1},
      {"count one short", 42, 42, -1, 5, -1},
      {"count one long", 42, 42, 1, 5, -1},
      {"offset below the minimum", 40, 42, 0, 5, -1},
      {"array reaching the first stride's last word", 506, 42, 0, 5, -1},
      {"second stride without the number", 42, 42, 0, 5, 1},
      {"first stride without the number", 42, 42, 0, 5, 0},
  };
  for (const Case& c : cases) {
    auto r = ProtectedRecord(1024, c.offset, c.usn);
    Common::StoreLE16(r.data() + 6, static_cast<unsigned short>(3 + c.countDelta));
    if (c.brokenStride >= 0) r[(c.brokenStride + 1) * 512 - 2] ^= 0x40;
    const auto before = r;
    EXPECT_FALSE(resizer::UnpatchRecord(r.data(), c.minimum, 1024)) << c.what;
    EXPECT_EQ(r, before) << c.what << ": a refused record stays as it was";
  }
  // The largest offset that still ends the array before offset 510.
  auto edge = ProtectedRecord(1024, 504, 5);
  EXPECT_TRUE(resizer::UnpatchRecord(edge.data(), 42, 1024));
  auto index = ProtectedRecord(4096, 40, 5);
  EXPECT_TRUE(resizer::UnpatchRecord(index.data(), resizer::kNTFSIndexUsaOffset, 4096));
}

TEST(NtfsUpdateSequence, PatchAdvancesTheNumberAndSkipsZero) {
  const struct {
    unsigned short before;
    unsigned short after;
  } cases[] = {{1, 2}, {0x1234, 0x1235}, {0xFFFE, 0xFFFF}, {0xFFFF, 1}, {0, 1}};
  for (const auto& c : cases) {
    auto r = ProtectedRecord(1024, 48, c.before);
    ASSERT_TRUE(resizer::UnpatchRecord(r.data(), 42, 1024) || c.before == 0);
    if (c.before == 0) {
      // A new record's array holds 0 before its first write.
      r = ProtectedRecord(1024, 48, 0);
    }
    std::vector<unsigned char> plain = r;
    ASSERT_TRUE(resizer::PatchRecord(r.data(), 1024));
    EXPECT_EQ(Common::LoadLE16(r.data() + 48), c.after);
    EXPECT_EQ(Common::LoadLE16(r.data() + 510), c.after);
    EXPECT_EQ(Common::LoadLE16(r.data() + 1022), c.after);
    ASSERT_TRUE(resizer::UnpatchRecord(r.data(), 42, 1024));
    for (unsigned int i = 0; i < 1024; ++i) {
      if (i < 48 || i > 53) {
        ASSERT_EQ(r[i], plain[i]) << "byte " << i;
      }
    }
  }
  auto bad = ProtectedRecord(1024, 48, 3);
  Common::StoreLE16(bad.data() + 6, 9);
  EXPECT_FALSE(resizer::PatchRecord(bad.data(), 1024));
}

TEST(NtfsSizeCodes, DecodeTable) {
  const struct {
    signed char code;
    unsigned int spc;
    unsigned int sector;
    unsigned int sectors;
  } cases[] = {
      {static_cast<signed char>(0xF6), 1, 512, 2},   // 1024 bytes
      {static_cast<signed char>(0xF6), 8, 512, 2},
      {static_cast<signed char>(0xF4), 1, 4096, 1},  // 4096 bytes
      {static_cast<signed char>(0xF6), 1, 4096, 0},  // 1024 bytes: no whole sector
      {1, 8, 512, 8},
      {2, 1, 512, 2},
      {1, 128, 512, 128},
      {2, 128, 512, 0},                              // 256 sectors
      {3, 1, 512, 0},                                // 3 sectors
      {0, 1, 512, 0},
      {static_cast<signed char>(0xE0), 1, 512, 0},   // -32
      {static_cast<signed char>(0xE1), 1, 512, 0},   // -31: 2 GiB
      {static_cast<signed char>(0xF0), 1, 512, 128}, // 64 KiB
  };
  for (const auto& c : cases)
    EXPECT_EQ(resizer::DecodeSectorsCountOf(c.code, c.spc, c.sector), c.sectors)
        << int(c.code) << " spc " << c.spc << " sector " << c.sector;
}

TEST(NtfsSizeCodes, EncodeIsTheInverse) {
  EXPECT_EQ(resizer::EncodeSectorsCountOf(2, 8, 512), static_cast<signed char>(0xF6));
  EXPECT_EQ(resizer::EncodeSectorsCountOf(8, 8, 512), 1);
  EXPECT_EQ(resizer::EncodeSectorsCountOf(8, 4, 512), 2);
  EXPECT_EQ(resizer::EncodeSectorsCountOf(1, 2, 4096), static_cast<signed char>(0xF4));
  // 128 clusters would read back as -128: written as 64 KiB instead.
  EXPECT_EQ(resizer::EncodeSectorsCountOf(128, 1, 512), static_cast<signed char>(0xF0));
  for (unsigned int spc = 1; spc <= 128; spc *= 2)
    for (unsigned int sectors = 1; sectors <= 128; sectors *= 2) {
      if (sectors >= spc && sectors % spc != 0) continue;
      const signed char code = resizer::EncodeSectorsCountOf(sectors, spc, 512);
      EXPECT_EQ(resizer::DecodeSectorsCountOf(code, spc, 512), sectors) << spc << " " << sectors;
    }
}

NTFSBootSector ValidBoot() {
  NTFSBootSector b;
  std::memset(&b, 0, sizeof b);
  std::memcpy(b.oemId, "NTFS    ", 8);
  b.bytesPerSector.Set(512);
  b.sectorsPerCluster = 8;
  b.mftLcn.Set(4);
  b.mftMirrLcn.Set(2);
  b.recordSizeCode = static_cast<signed char>(0xF6);
  b.indexSizeCode = 1;
  b.signature.Set(0xAA55);
  return b;
}

TEST(NtfsBootSector, ValidityTable) {
  EXPECT_TRUE(resizer::ValidBootSector(ValidBoot(), 512));
  const struct {
    const char* what;
    void (*damage)(NTFSBootSector&);
    unsigned int sector;
  } cases[] = {
      {"signature", [](NTFSBootSector& b) { b.signature.Set(0x55AA); }, 512},
      {"OEM", [](NTFSBootSector& b) { b.oemId[4] = 'X'; }, 512},
      {"sector size of the disk", [](NTFSBootSector&) {}, 4096},
      {"sector below 512", [](NTFSBootSector& b) { b.bytesPerSector.Set(256); }, 256},
      {"3 sectors per cluster", [](NTFSBootSector& b) { b.sectorsPerCluster = 3; }, 512},
      {"0 sectors per cluster", [](NTFSBootSector& b) { b.sectorsPerCluster = 0; }, 512},
      {"MFT LCN 0", [](NTFSBootSector& b) { b.mftLcn.Set(0); }, 512},
      {"mirror LCN 0", [](NTFSBootSector& b) { b.mftMirrLcn.Set(0); }, 512},
      {"equal LCNs", [](NTFSBootSector& b) { b.mftMirrLcn.Set(4); }, 512},
      {"record code 0xE0", [](NTFSBootSector& b) { b.recordSizeCode = static_cast<signed char>(0xE0); }, 512},
      {"index code 0x20", [](NTFSBootSector& b) { b.indexSizeCode = 0x20; }, 512},
  };
  for (const auto& c : cases) {
    NTFSBootSector b = ValidBoot();
    c.damage(b);
    EXPECT_FALSE(resizer::ValidBootSector(b, c.sector)) << c.what;
  }
}

TEST(NtfsRunNumbers, DecodeAndEncode) {
  const unsigned char bytes[] = {0x34, 0x56, 0xFF, 0x80, 0x00};
  EXPECT_EQ(resizer::DecodeRunNumber(bytes, 2), 0x5634);
  EXPECT_EQ(resizer::DecodeRunNumber(bytes + 2, 1), -1);
  EXPECT_EQ(resizer::DecodeRunNumber(bytes + 3, 2), 0x80);
  EXPECT_EQ(resizer::DecodeRunNumber(bytes + 3, 1), -128);
  const unsigned char eight[] = {1, 2, 3, 4, 5, 6, 7, 0x81};
  EXPECT_EQ(static_cast<unsigned long long>(resizer::DecodeRunNumber(eight, 8)), 0x8107060504030201ull);

  const struct {
    unsigned long long value;
    unsigned int size;
  } cases[] = {
      {0, 1},
      {127, 1},
      {128, 2},
      {static_cast<unsigned long long>(-1), 1},
      {static_cast<unsigned long long>(-128), 1},
      {static_cast<unsigned long long>(-129), 2},
      {0x7FFF, 2},
      {0x8000, 3},
      {0x7FFFFFFFFFFFull, 6},
      {0x800000000000ull, 8},  // 7 bytes are written as 8
      {0x7FFFFFFFFFFFFFull, 8},
      {~0ull >> 1, 8},
  };
  for (const auto& c : cases) {
    unsigned char out[8];
    EXPECT_EQ(resizer::EncodeRunNumber(out, c.value), c.size) << std::hex << c.value;
    EXPECT_EQ(static_cast<unsigned long long>(resizer::DecodeRunNumber(out, c.size == 8 ? 8 : c.size)),
              c.size == 8 ? c.value : c.value)
        << std::hex << c.value;
  }
  unsigned char out[8];
  ASSERT_EQ(resizer::EncodeRunNumber(out, 128), 2u);
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(out[1], 0x00);
  ASSERT_EQ(resizer::EncodeRunNumber(out, static_cast<unsigned long long>(-1)), 1u);
  EXPECT_EQ(out[0], 0xFF);
}

TEST(NtfsNames, NameIsFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(resizer::NameIs(u"$I30", 4, u"$i30", 4));
  EXPECT_TRUE(resizer::NameIs(u"$Bad", 4, u"$BAD", 4));
  EXPECT_FALSE(resizer::NameIs(u"$Bad", 4, u"$Ba", 3));
  EXPECT_FALSE(resizer::NameIs(u"[", 1, u"{", 1));          // 0x5B and 0x7B are not letters
  EXPECT_FALSE(resizer::NameIs(u"\u00C4", 1, u"\u00E4", 1));  // no folding beyond ASCII
  EXPECT_TRUE(resizer::NameIs(nullptr, 0, u"", 0));
  // Names inside records lie at odd offsets.
  unsigned char odd[9] = {0, 'A', 0, 'b', 0, 'C', 0, 0, 0};
  EXPECT_TRUE(resizer::NameIs(odd + 1, 3, u"abc", 3));
}

TEST(NtfsTimes, UnixConversion) {
  EXPECT_EQ(resizer::NTFSTimeFromUnix(0), 0x019DB1DED53E8000ull);
  EXPECT_EQ(resizer::NTFSTimeFromUnix(1), 0x019DB1DED53E8000ull + 10000000);
  EXPECT_EQ(resizer::UnixTimeFromNTFS(resizer::NTFSTimeFromUnix(1700000000)), 1700000000u);
  EXPECT_EQ(resizer::UnixTimeFromNTFS(5), 0u);
}

TEST(NtfsTimes, SignedMilliseconds) {
  const std::uint64_t epoch = 116444736000000000ull;
  struct Case {
    std::int64_t ms;
    std::uint64_t nt;
  };
  const Case cases[] = {
      {0, epoch},
      {1, epoch + 10000},
      {-1, epoch - 10000},
      {1700000000123, epoch + 17000000001230000ull},
      {-11644473600000, 0},  // 1601-01-01
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resizer::NTFSTimeFromMilliseconds(c.ms), c.nt) << c.ms;
    EXPECT_EQ(resizer::MillisecondsFromNTFS(c.nt), c.ms) << c.ms;
  }
  // Sub-millisecond parts go towards zero on both sides of 1970.
  EXPECT_EQ(resizer::MillisecondsFromNTFS(epoch + 19999), 1);
  EXPECT_EQ(resizer::MillisecondsFromNTFS(epoch - 19999), -1);
}

TEST(NtfsReferences, FortyEightBitRecordNumbers) {
  resizer::NTFSFileReference ref;
  resizer::Set(ref, 0x123456789ABCull, 0xBEEF);
  EXPECT_EQ(resizer::Get(ref), 0x123456789ABCull);
  EXPECT_EQ(ref.sequence.Get(), 0xBEEF);
  const auto* b = reinterpret_cast<const unsigned char*>(&ref);
  EXPECT_EQ(Common::LoadLE64(b), 0xBEEF123456789ABCull);
  resizer::Set(ref, 0xFFFF123456789ABCull, 1);  // bits above 48 are not stored
  EXPECT_EQ(resizer::Get(ref), 0x123456789ABCull);
}

}  // namespace
