// The driver's conversions: inode times against debugfs, file kinds,
// extent entries, node headers and the group rules.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "file/file_error.h"
#include "file/filesys/extfs/extfs_extents.h"
#include "common/fs_formats/ext_layout.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/extfs/extfs_fixture.h"
#include "tests/file/filesys/extfs/extfs_walker.h"

namespace ExtfsDriverTest {
namespace extfs_convert_test {

using Testing::CodeOf;

TEST(ExtfsTimes, EncodeAndDecodeFollowTheCurrentRule) {
  struct Row {
    long long ms;
    std::uint32_t seconds;
    std::uint32_t epoch;
  };
  const Row rows[] = {
      {0, 0, 0},
      {1500, 1, 0},
      {-1, 0xFFFFFFFFu, 0},                        // 1969, a millisecond before the epoch
      {-2147483648000LL, 0x80000000u, 0},          // the lowest 32-bit second
      {2147483648000LL, 0x80000000u, 1},           // 2038-01-19
      {4294967296000LL, 0u, 1},                    // 2106
      {7258118400000LL, 0xB09E1900u, 2},           // 2200-01-01
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ms);
    std::uint32_t seconds = 0, extra = 0;
    extfs::EncodeTime(r.ms, seconds, extra);
    EXPECT_EQ(seconds, r.seconds);
    EXPECT_EQ(extra & 3, r.epoch);
    EXPECT_EQ(extfs::EncodeTime(r.ms), r.seconds);
    EXPECT_EQ(extfs::DecodeTime(seconds, extra), r.ms);
  }
  // The old encoding of a time before 1970 (epoch 3 and bit 31) is read as
  // the negative time it meant.
  EXPECT_EQ(extfs::DecodeTime(0xFFFFFFF6u, 3), -10000);
  EXPECT_EQ(extfs::DecodeTime(0xFFFFFFF6u, 0), -10000);
  // Without an extra field the seconds are signed.
  EXPECT_EQ(extfs::DecodeTime(0x80000000u, 0), -2147483648000LL);
}

TEST(ExtfsTimes, DecodedTimesEqualDebugfs) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("fs.img");
  ASSERT_EQ(MakeVolume(image, 8, "mke2fs -t ext4 -b 1024 -I 256 -O ^metadata_csum"), "");
  struct Row {
    const char* when;  // debugfs set_inode_field form
    long long ms;
  };
  const Row rows[] = {
      {"19011213204552", -2147483648000LL},
      {"19691231235950", -10000},
      {"20380119031408", 2147483648000LL},
      {"22000101000000", 7258118400000LL},
  };
  std::string commands = "write /dev/null f\n";
  for (const Row& r : rows) commands += std::string("sif f mtime ") + r.when + "\n";
  for (const Row& r : rows) {
    Debugfs(image, std::string("write /dev/null f\nsif f mtime ") + r.when + "\n");
    const unsigned int n = InodeOf(image, "/f");
    const std::string stat = Testing::Capture("debugfs -R 'stat /f' '" + image + "' 2>/dev/null");
    EXPECT_NE(stat.find("mtime:"), std::string::npos);
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    unsigned int offset = 0;
    FileSystemDriver::Buffer b = m->GetInodeData(n - 1, offset);
    const std::uint32_t seconds = Common::LoadLE32(b.Data() + offset + 16);
    const std::uint32_t extra = Common::LoadLE32(b.Data() + offset + 136);
    EXPECT_EQ(extfs::DecodeTime(seconds, extra), r.ms) << r.when << "\n" << stat;
    std::uint32_t s2 = 0, e2 = 0;
    extfs::EncodeTime(r.ms, s2, e2);
    EXPECT_EQ(s2, seconds) << r.when;
    EXPECT_EQ(e2 & 3, extra & 3) << r.when;
    b.Release();
    m.Close();
    Debugfs(image, "rm f\n");
  }
}

// A time past what an inode's field holds is stored as the nearest one it
// holds, as debugfs reads it and e2fsck accepts it: 2040 in a 128-byte
// inode must not come back as 1903, 2500 in a large one not as 2232.
TEST(ExtfsTimes, ATimePastWhatTheFieldHoldsKeepsTheNearestEnd) {
  ASSERT_EQ(MissingTools(), "");
  struct Row {
    const char* mkfs;
    long long modification, creation, access;
    const char* mtime;  // as debugfs stat prints the fields
    const char* crtime;
    const char* atime;
  };
  const Row rows[] = {
      {"mke2fs -t ext2 -b 1024 -I 128", 2208988800000LL, 0, -5364662400000LL, "0x7fffffff", nullptr, "0x80000000"},
      {"mke2fs -t ext4 -b 1024 -I 256 -O ^metadata_csum", 16725225600000LL, -5364662400000LL, 4102444800000LL,
       "0x7fffffff:ee2e1f02", "0x80000000:00000000", "0xf4865700:00000001"},
      // 2350 would take epoch 3 with bit 31 set, the old form of a time
      // before 1970 as e2fsck reads it.
      {"mke2fs -t ext4 -b 1024 -I 256 -O ^metadata_csum", 11991628800000LL, 11991628800000LL, 0,
       "0x7fffffff:ee2e1f02", "0x7fffffff:ee2e1f02", "0x00000000:00000000"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mkfs);
    Testing::TempDir dir;
    const std::string image = dir.Join("fs.img");
    ASSERT_EQ(MakeVolume(image, 8, r.mkfs), "");
    {
      Mount m(image);
      ASSERT_NE(m.get(), nullptr);
      FileSystemDriver::DirectoryObject* root = m->GetDirectoryObject(DirectoryId(*m, "/"));
      std::unique_ptr<FileSystemDriver::FileObject> f(root->Create(Wide("f")));
      f->SetTime(r.modification, r.creation, r.access);
      f->Flush();
      f.reset();
      m.Close();
    }
    EXPECT_EQ(Fsck(image), "");
    const std::string stat = Testing::Capture("debugfs -R 'stat /f' '" + image + "' 2>/dev/null");
    auto field = [&](const char* name) {
      std::smatch found;
      const std::regex pattern(std::string(name) + ": (0x[0-9a-f:]+)");
      return std::regex_search(stat, found, pattern) ? found[1].str() : std::string();
    };
    EXPECT_EQ(field("mtime"), r.mtime) << stat;
    EXPECT_EQ(field("atime"), r.atime) << stat;
    if (r.crtime != nullptr) {
      EXPECT_EQ(field("crtime"), r.crtime) << stat;
    }
  }
}

TEST(ExtfsConvert, KindsAndModes) {
  const struct {
    file_type type;
    unsigned char code;
    std::uint16_t mode;
  } rows[] = {{FILE_TYPE_REGULAR, 1, 0x8000},      {FILE_TYPE_CHAR_DEVICE, 3, 0x2000},
              {FILE_TYPE_BLOCK_DEVICE, 4, 0x6000}, {FILE_TYPE_FIFO, 5, 0x1000},
              {FILE_TYPE_SOCKET, 6, 0xC000},       {FILE_TYPE_SYMLINK, 7, 0xA000},
              {FILE_TYPE_DIRECTORY, 2, 0x4000}};
  for (const auto& r : rows) {
    EXPECT_EQ(extfs::ConvertDirEntry(r.code), r.type);
    EXPECT_EQ(extfs::ConvertToDirEntry(r.type), r.code);
    EXPECT_EQ(extfs::ConvertFileMode(static_cast<std::uint16_t>(r.mode | 0644)), r.type);
    EXPECT_EQ(extfs::ConvertToFileMode(r.type), r.mode);
  }
  EXPECT_EQ(extfs::ConvertDirEntry(9), FILE_TYPE_UNKNOWN_DRIVE);
  EXPECT_EQ(extfs::ConvertToDirEntry(FILE_TYPE_TEMP), 0);
  EXPECT_EQ(CodeOf([] { extfs::ConvertFileMode(0x3000); }), File::kCorrupted);
  EXPECT_EQ(CodeOf([] { extfs::ConvertToFileMode(FILE_TYPE_TEMP); }), File::kUnsupported);
  EXPECT_EQ(extfs::GetDefaultPermissions(FILE_TYPE_DIRECTORY), 0755u);
  EXPECT_EQ(extfs::GetDefaultPermissions(FILE_TYPE_SYMLINK), 0777u);
  EXPECT_EQ(extfs::GetDefaultPermissions(FILE_TYPE_FIFO), 0644u);
}

TEST(ExtfsConvert, ExtentEntriesAndHeaders) {
  extfs::ext4_extent e{};
  e.ee_block.set(7);
  e.ee_start_hi.set(1);
  e.ee_start_lo.set(2);
  e.ee_len.set(32768);
  extfs::Extent d = extfs::ConvertExt(e);
  EXPECT_EQ(d.length, 32768u);
  EXPECT_FALSE(d.uninitialized);
  EXPECT_EQ(d.physical, (1ull << 32) | 2);
  e.ee_len.set(32769);
  d = extfs::ConvertExt(e);
  EXPECT_EQ(d.length, 1u);
  EXPECT_TRUE(d.uninitialized);
  const extfs::ext4_extent back = extfs::ConvertExt(d);
  EXPECT_EQ(std::memcmp(&back, &e, sizeof e), 0);
  d.length = 32768;
  EXPECT_EQ(CodeOf([&] { extfs::ConvertExt(d); }), File::kCorrupted);
  d.uninitialized = false;
  EXPECT_EQ(CodeOf([&] { extfs::ConvertExt(d); }), 0);

  extfs::ext4_extent_header h{};
  h.eh_magic.set(extfs::kExtentMagic);
  h.eh_max.set(4);
  EXPECT_EQ(extfs::ValidateHeader(h, 60), 60u);
  h.eh_entries.set(5);
  EXPECT_EQ(CodeOf([&] { extfs::ValidateHeader(h, 60); }), File::kCorrupted);
  h.eh_entries.set(0);
  h.eh_depth.set(1);
  EXPECT_EQ(CodeOf([&] { extfs::ValidateHeader(h, 60); }), File::kCorrupted);  // an index without entries
  h.eh_depth.set(0);
  h.eh_max.set(5);
  EXPECT_EQ(CodeOf([&] { extfs::ValidateHeader(h, 60); }), File::kCorrupted);

  using P = extfs::ExtentsLocationProcessor;
  extfs::Extent x;
  x.logical = 10;
  x.physical = 100;
  x.length = 5;
  extfs::Extent before, after, middle;
  P::Exclude(x, 12, 13, before, after, middle);
  EXPECT_EQ(before.length, 2u);
  EXPECT_EQ(middle.physical, 102u);
  EXPECT_EQ(after.logical, 13u);
  EXPECT_EQ(after.physical, 103u);
  EXPECT_EQ(CodeOf([&] { P::Exclude(x, 13, 13, before, after, middle); }), File::kCorrupted);
  EXPECT_TRUE(P::Join(x, 9, 99, false));
  EXPECT_EQ(x.logical, 9u);
  EXPECT_TRUE(P::Join(x, 15, 105, false));
  EXPECT_FALSE(P::Join(x, 17, 107, false));
  EXPECT_FALSE(P::Join(x, 16, 106, true));
  x.length = 32768;
  EXPECT_FALSE(P::Join(x, x.LogicalEnd(), x.physical + x.length, false));
}

TEST(ExtfsConvert, GroupRules) {
  for (unsigned int g : {0u, 1u, 9u, 25u, 49u, 27u}) EXPECT_TRUE(resizer::ExtGroupHasSuperblock(true, g)) << g;
  for (unsigned int g : {6u, 10u, 15u}) {
    EXPECT_FALSE(resizer::ExtGroupHasSuperblock(true, g)) << g;
    EXPECT_TRUE(resizer::ExtGroupHasSuperblock(false, g)) << g;
  }
  // A 32-byte descriptor's checksum covers the UUID, the number and bytes
  // 0 to 29 only.
  unsigned char uuid[16] = {1, 2, 3};
  extfs::ext2_group_desc d{};
  d.bg_free_blocks_count_lo.set(5);
  const unsigned short a = resizer::ExtGroupDescriptorChecksum(uuid, 3, d, 32, false);
  d.bg_block_bitmap_hi.set(9);
  EXPECT_EQ(resizer::ExtGroupDescriptorChecksum(uuid, 3, d, 32, false), a);
  EXPECT_NE(resizer::ExtGroupDescriptorChecksum(uuid, 3, d, 64, true), a);
  EXPECT_NE(resizer::ExtGroupDescriptorChecksum(uuid, 4, d, 32, false), a);
}

TEST(ExtfsConvert, LabelsAndNames) {
  const FileSystemDriver::ustring name = extfs::ConvertFromFs(reinterpret_cast<const unsigned char*>("a\xc3\xa9z"), 4);
  EXPECT_EQ(name, (FileSystemDriver::ustring{'a', 0xE9, 'z'}));
  EXPECT_EQ(extfs::ConvertToFs(name), "a\xc3\xa9z");
  // Bytes that are not UTF-8 still give a name.
  EXPECT_FALSE(extfs::ConvertFromFs(reinterpret_cast<const unsigned char*>("a\xff"), 2).empty());
  // Each byte that is no part of UTF-8 is its escape (U+F800 + the byte), a
  // character of the escapes' range the escapes of its bytes; every name
  // turns back into its bytes.
  const struct {
    std::string bytes;
    FileSystemDriver::ustring name;
  } cases[] = {
      {"a\xff", {'a', 0xF8FF}},
      {"a\xe9z", {'a', 0xF8E9, 'z'}},
      {"\xc3", {0xF8C3}},                                  // a sequence cut short
      {"\xc0\xaf", {0xF8C0, 0xF8AF}},                      // an overlong "/"
      {"\xed\xa0\x80", {0xF8ED, 0xF8A0, 0xF880}},          // a surrogate
      {"\xf4\x90\x80\x80", {0xF8F4, 0xF890, 0xF880, 0xF880}},  // above U+10FFFF
      {"\xef\xa3\xa9", {0xF8EF, 0xF8A3, 0xF8A9}},          // U+F8E9 itself
      {"\xef\xa3\xbf\xc3\xa9", {0xF8EF, 0xF8A3, 0xF8BF, 0xE9}},
      {"\xf0\x9f\x98\x80!", {0xD83D, 0xDE00, '!'}},
      {"\xe2\x82\xac\x80", {0x20AC, 0xF880}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const FileSystemDriver::ustring read = extfs::ConvertFromFs(
        reinterpret_cast<const unsigned char*>(c.bytes.data()), static_cast<unsigned long>(c.bytes.size()));
    EXPECT_EQ(read, c.name);
    EXPECT_EQ(extfs::ConvertToFs(read), c.bytes);
  }
  // A label stops at its first zero byte.
  EXPECT_EQ(extfs::ConvertFromFs(reinterpret_cast<const unsigned char*>("lab\0\xff"), 5), (FileSystemDriver::ustring{'l', 'a', 'b'}));
}

}  // namespace
}  // namespace ExtfsDriverTest
