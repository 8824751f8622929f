// The file-level part of the XFS codec over bytes laid out by hand: block
// map records, inode cores (versions 2 and 3, bigtime and nrext64),
// directory data entries and short-form entries, each with the layouts that
// must be refused.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/xfs/xfs_format.h"

namespace xfs_file_format_test {

namespace x = resizer::xfs;

// A block-map record as the kernel packs it.
std::vector<unsigned char> MapRecord(std::uint64_t offset, std::uint64_t block, std::uint32_t count, bool unwritten) {
  std::vector<unsigned char> r(16);
  const std::uint64_t l0 = (unwritten ? 1ull << 63 : 0) | (offset << 9) | (block >> 43);
  const std::uint64_t l1 = (block << 21) | count;
  Common::StoreBE64(r.data(), l0);
  Common::StoreBE64(r.data() + 8, l1);
  return r;
}

TEST(XfsFileFormat, MapRecordsKeepEveryFieldAtItsWidestValue) {
  struct Case {
    std::uint64_t offset, block;
    std::uint32_t count;
    bool unwritten;
  };
  const Case cases[] = {
      {0, 0, 1, false},
      {(1ull << 54) - 1, (1ull << 52) - 1, (1u << 21) - 1, true},
      {0x123456789ull, 0xABCDEF1234ull, 0x1ABCD, false},
      {1, 1ull << 43, 7, true},
  };
  for (const Case& c : cases) {
    const x::MapExtent e = x::DecodeMapExtent(MapRecord(c.offset, c.block, c.count, c.unwritten).data());
    EXPECT_EQ(e.offset, c.offset);
    EXPECT_EQ(e.block, c.block);
    EXPECT_EQ(e.count, c.count);
    EXPECT_EQ(e.unwritten, c.unwritten);
  }
}

TEST(XfsFileFormat, InodeCoresOfEachVersionAndTheirCounters) {
  std::vector<unsigned char> raw(512, 0);
  Common::StoreBE16(raw.data(), x::kInodeMagic);
  Common::StoreBE16(raw.data() + 2, 0100644);
  raw[4] = 3;
  raw[5] = x::kForkExtents;
  Common::StoreBE32(raw.data() + 16, 3);                // links
  Common::StoreBE64(raw.data() + 56, 123456789012ull);  // size
  Common::StoreBE32(raw.data() + 76, 17);               // extents
  Common::StoreBE16(raw.data() + 80, 2);                // attribute extents
  Common::StoreBE64(raw.data() + 152, 4242);            // number
  // mtime under the old form: seconds, nanoseconds.
  Common::StoreBE32(raw.data() + 40, 1700000000u);
  Common::StoreBE32(raw.data() + 44, 500000000u);
  x::InodeCore core;
  ASSERT_TRUE(core.DecodeFrom(raw.data(), raw.size()));
  EXPECT_EQ(core.links, 3u);
  EXPECT_EQ(core.size, 123456789012ull);
  EXPECT_EQ(core.dataExtents, 17u);
  EXPECT_EQ(core.attrExtents, 2u);
  EXPECT_EQ(core.number, 4242u);
  EXPECT_EQ(core.CoreBytes(), x::kInodeCoreBytesV3);
  EXPECT_EQ(core.mtime.seconds, 1700000000);
  EXPECT_EQ(core.mtime.nanoseconds, 500000000u);

  // nrext64 moves the data fork's count into 64 bits at byte 24; bigtime
  // counts nanoseconds from -2^31 s.
  Common::StoreBE64(raw.data() + 120, x::kInodeFlag2Nrext64 | x::kInodeFlag2Bigtime);
  Common::StoreBE64(raw.data() + 24, 5000000000ull);
  Common::StoreBE32(raw.data() + 76, 9);
  Common::StoreBE64(raw.data() + 40, ((1ull << 31) + 1700000000ull) * 1000000000ull + 250);
  ASSERT_TRUE(core.DecodeFrom(raw.data(), raw.size()));
  EXPECT_EQ(core.dataExtents, 5000000000ull);
  EXPECT_EQ(core.attrExtents, 9u);
  EXPECT_EQ(core.mtime.seconds, 1700000000);
  EXPECT_EQ(core.mtime.nanoseconds, 250u);

  // Version 1 counts links in 16 bits; versions 1 and 2 stop at byte 100.
  raw[4] = 1;
  Common::StoreBE16(raw.data() + 6, 9);
  ASSERT_TRUE(core.DecodeFrom(raw.data(), x::kInodeCoreBytesV2));
  EXPECT_EQ(core.links, 9u);
  EXPECT_EQ(core.CoreBytes(), x::kInodeCoreBytesV2);
  EXPECT_EQ(core.flags2, 0u);
  // A version 3 core needs its 176 bytes.
  raw[4] = 3;
  EXPECT_FALSE(core.DecodeFrom(raw.data(), x::kInodeCoreBytesV3 - 1));
  EXPECT_FALSE(core.DecodeFrom(raw.data(), x::kInodeCoreBytesV2 - 1));
}

// A data entry: inode, name, file type, padding, tag.
std::vector<unsigned char> DataEntry(std::uint64_t inode, const std::string& name, std::uint8_t type, std::uint16_t tag) {
  const std::size_t bytes = (8 + 1 + name.size() + 1 + 2 + 7) / 8 * 8;
  std::vector<unsigned char> e(bytes, 0);
  Common::StoreBE64(e.data(), inode);
  e[8] = static_cast<unsigned char>(name.size());
  std::memcpy(e.data() + 9, name.data(), name.size());
  e[9 + name.size()] = type;
  Common::StoreBE16(e.data() + bytes - 2, tag);
  return e;
}

TEST(XfsFileFormat, DirectoryDataEntriesFitTheirBlockOrAreRefused) {
  const std::vector<unsigned char> file = DataEntry(131, "grub.cfg", x::kDirTypeRegular, 64);
  x::DirDataEntry e;
  ASSERT_TRUE(x::DecodeDirDataEntry(file.data(), file.size(), true, e));
  EXPECT_FALSE(e.free);
  EXPECT_EQ(e.inode, 131u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.name), e.nameLength), "grub.cfg");
  EXPECT_EQ(e.fileType, x::kDirTypeRegular);
  EXPECT_EQ(e.bytes, 24u);
  // Without ftype the name is followed by padding only.
  ASSERT_TRUE(x::DecodeDirDataEntry(file.data(), file.size(), false, e));
  EXPECT_EQ(e.fileType, x::kDirTypeUnknown);
  EXPECT_EQ(e.bytes, 24u);
  // Cut short of its padded size.
  EXPECT_FALSE(x::DecodeDirDataEntry(file.data(), file.size() - 8, true, e));
  // A name that runs past the bytes left.
  std::vector<unsigned char> longName = file;
  longName[8] = 200;
  EXPECT_FALSE(x::DecodeDirDataEntry(longName.data(), longName.size(), true, e));
  std::vector<unsigned char> noName = file;
  noName[8] = 0;
  EXPECT_FALSE(x::DecodeDirDataEntry(noName.data(), noName.size(), true, e));

  struct FreeCase {
    std::uint16_t length;
    std::size_t available;
    bool fits;
  };
  const FreeCase frees[] = {{8, 8, true}, {4096, 4096, true}, {12, 16, false}, {0, 16, false}, {24, 16, false}};
  for (const FreeCase& c : frees) {
    std::vector<unsigned char> run(std::max<std::size_t>(c.available, 8), 0);
    Common::StoreBE16(run.data(), x::kDirFreeTag);
    Common::StoreBE16(run.data() + 2, c.length);
    EXPECT_EQ(x::DecodeDirDataEntry(run.data(), c.available, true, e), c.fits) << c.length << " in " << c.available;
    if (c.fits) {
      EXPECT_TRUE(e.free);
      EXPECT_EQ(e.bytes, c.length);
    }
  }
}

TEST(XfsFileFormat, ShortFormEntriesOfNarrowAndWideInodeNumbers) {
  // Header: 1 entry, no wide numbers, parent 128; entry "a", offset 0x30,
  // type 1, inode 129.
  const unsigned char narrow[] = {1, 0, 0, 0, 0, 128, 1, 0, 0x30, 'a', 1, 0, 0, 0, 129};
  x::ShortDirHeader h;
  ASSERT_TRUE(h.DecodeFrom(narrow, sizeof narrow));
  EXPECT_EQ(h.count, 1u);
  EXPECT_EQ(h.parent, 128u);
  EXPECT_EQ(h.bytes, 6u);
  x::ShortDirEntry e;
  ASSERT_TRUE(x::DecodeShortDirEntry(narrow + h.bytes, sizeof narrow - h.bytes, false, true, e));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.name), e.nameLength), "a");
  EXPECT_EQ(e.fileType, 1u);
  EXPECT_EQ(e.inode, 129u);
  EXPECT_EQ(e.bytes, 9u);
  // One byte short of the inode number.
  EXPECT_FALSE(x::DecodeShortDirEntry(narrow + h.bytes, sizeof narrow - h.bytes - 1, false, true, e));
  // Wide numbers: an 8-byte parent and 8-byte entries.
  const unsigned char wide[] = {1, 1, 0, 0, 0, 1, 0, 0, 0, 0x80, 2, 0, 0x30, 'b', 'c', 0, 0, 0, 2, 0, 0, 0, 5};
  ASSERT_TRUE(h.DecodeFrom(wide, sizeof wide));
  EXPECT_EQ(h.parent, 0x100000080ull);
  EXPECT_EQ(h.bytes, 10u);
  ASSERT_TRUE(x::DecodeShortDirEntry(wide + h.bytes, sizeof wide - h.bytes, true, false, e));
  EXPECT_EQ(e.inode, 0x200000005ull);
  EXPECT_EQ(e.bytes, 13u);
  EXPECT_FALSE(h.DecodeFrom(wide, 9));
}

// The words a reader of files takes from the superblock: features2 (only
// where the version says it is there, its misplaced copy of old kernels
// read with it), the directory block log and the UUID version 5's headers
// carry.
TEST(XfsFileFormat, SuperblockFeatureWordsOfEachVersion) {
  struct Case {
    const char* name;
    std::uint16_t version;
    std::uint32_t features2, badFeatures2, incompat;
    std::uint32_t wantFeatures2;
    bool wantMetaUuid;
  };
  const Case cases[] = {
      {"v4 without more bits", 0x2004, x::kFeatures2Ftype, 0, 0, 0, false},
      {"v4 with more bits", 0xA004, x::kFeatures2Ftype, 0, 0, x::kFeatures2Ftype, false},
      {"v4, the misplaced copy only", 0xA004, 0, x::kFeatures2Ftype, 0, x::kFeatures2Ftype, false},
      {"v4, both words", 0xA004, 0x8, x::kFeatures2Ftype, 0, 0x8 | x::kFeatures2Ftype, false},
      {"v5", 0x0005, 0x18A, 0x18A, x::kIncompatFtype, 0x18A, false},
      {"v5 with meta_uuid", 0x0005, 0x18A, 0x18A, x::kIncompatFtype | x::kIncompatMetaUuid, 0x18A, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> raw(512, 0);
    Common::StoreBE32(raw.data(), x::kSuperblockMagic);
    Common::StoreBE16(raw.data() + 100, c.version);
    for (unsigned int i = 0; i < 16; ++i) {
      raw[32 + i] = static_cast<unsigned char>(i + 1);
      raw[x::kSbMetaUuidOffset + i] = static_cast<unsigned char>(0xA0 + i);
    }
    raw[192] = 2;  // directory block log
    Common::StoreBE32(raw.data() + x::kSbFeatures2Offset, c.features2);
    Common::StoreBE32(raw.data() + x::kSbFeatures2Offset + 4, c.badFeatures2);
    Common::StoreBE32(raw.data() + 0xD8, c.incompat);
    x::Superblock sb;
    ASSERT_TRUE(sb.DecodeFrom(raw.data(), raw.size()));
    EXPECT_EQ(sb.features2, c.wantFeatures2);
    EXPECT_EQ(sb.directoryBlockLog, 2u);
    EXPECT_EQ(sb.featuresIncompat, (c.version & 0xF) == 5 ? c.incompat : 0u);
    EXPECT_EQ(std::memcmp(sb.metaUuid, raw.data() + (c.wantMetaUuid ? x::kSbMetaUuidOffset : 32), 16), 0);
  }
}

}  // namespace xfs_file_format_test
