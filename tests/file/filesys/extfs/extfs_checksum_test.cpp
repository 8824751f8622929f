// Volumes whose descriptor or bitmap checksums fail, made by mke2fs and
// broken with debugfs -w the way e2fsprogs' f_bad_gdt_csum, f_bad_bbitmap,
// f_bad_bmap_csum and f_bad_ibitmap are: the driver mounts them, lists and
// reads every file, refuses every change with a warning naming the group,
// and leaves the image as it found it.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"
#include "tests/file/filesys/extfs/extfs_fixture.h"
#include "tests/file/filesys/extfs/extfs_walker.h"

namespace ExtfsDriverTest {
namespace extfs_checksum_test {

struct SeenWarning {
  std::u16string text;
  unsigned long long group = ~0ull;
  std::string structure;
};
std::vector<SeenWarning> g_seen;

void Record(Common::EventLevel level, unsigned int, unsigned int, const unsigned short* text,
            const Common::EventField* fields, int count) {
  if (level != Common::kEventWarning) return;
  SeenWarning seen;
  for (const unsigned short* t = text; t != nullptr && *t != 0; ++t) seen.text += static_cast<char16_t>(*t);
  for (int i = 0; i < count; ++i) {
    const std::string name(fields[i].name);
    if (name == "group" && fields[i].value.kind == Common::kEventVariantULongLong)
      seen.group = fields[i].value.value.ulongLongValue;
    if (name == "structure" && fields[i].value.kind == Common::kEventVariantString)
      for (const unsigned short* t = fields[i].value.value.string; t != nullptr && *t != 0; ++t)
        seen.structure += static_cast<char>(*t);
  }
  g_seen.push_back(seen);
}

struct DamageCase {
  const char* name;
  const char* mkfs;
  const char* debugfs;  // the damage, one command a line
  unsigned int group;
  const char* structure;
  bool atMount;  // found by the mount (a descriptor), else by the first change
  long long pokeAt = -1;  // or the damage: two bytes 0x77 0x00 written at this offset
};

class ExtfsChecksumDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(ExtfsChecksumDamage, TheVolumeIsListedAndReadButNeverChanged) {
  ASSERT_EQ(MissingTools(), "");
  const DamageCase& c = GetParam();
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("mkdir -p '" + src + "/sub' && seq 1 20000 > '" + src + "/sub/numbers' && echo hello > '" +
                              src + "/hello'"),
            0);
  const std::string image = dir.Join("vol.img");
  ASSERT_EQ(MakeVolume(image, 16, std::string(c.mkfs) + " -d '" + src + "'"), "");
  std::map<std::string, std::string> clean;
  {
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    for (const WalkEntry& e : Walk(*m))
      clean[e.path] = e.type == FILE_TYPE_REGULAR ? ReadFile(*m, e.path) : std::string("dir");
  }
  if (c.pokeAt >= 0)
    Testing::WriteFile(image, static_cast<std::size_t>(c.pokeAt), std::vector<unsigned char>{0x77, 0x00});
  else
    Debugfs(image, c.debugfs);
  ASSERT_NE(Fsck(image), "") << "the damage was not made";
  const std::string before = Md5(image);

  g_seen.clear();
  ASSERT_TRUE(Common::AddEventFunc(&Record));
  {
    Mount m(image);
    if (m.get() == nullptr) {
      Common::RemoveEventFunc(&Record);
      FAIL() << "not mounted";
    }
    EXPECT_EQ(m->IsReadOnly(), c.atMount);
    std::map<std::string, std::string> seen;
    for (const WalkEntry& e : Walk(*m))
      seen[e.path] = e.type == FILE_TYPE_REGULAR ? ReadFile(*m, e.path) : std::string("dir");
    EXPECT_EQ(seen, clean);
    unsigned int code = 0;
    try {
      std::unique_ptr<FileSystemDriver::FileObject> f(m->GetDirectoryObject(DirectoryId(*m, "/"))->Create(Wide("new")));
    } catch (const Common::Error& e) {
      code = e.GetCode();
    }
    EXPECT_EQ(code, File::kReadOnly);
    EXPECT_TRUE(m->IsReadOnly());
    // Still read after the refusal.
    EXPECT_EQ(ReadFile(*m, "/hello"), "hello\n");
  }
  Common::RemoveEventFunc(&Record);
  EXPECT_EQ(Md5(image), before);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].text, std::u16string(reinterpret_cast<const char16_t*>(TEXT_FILESYS_EXT_CHECKSUM_READ_ONLY)));
  EXPECT_EQ(g_seen[0].group, c.group);
  EXPECT_EQ(g_seen[0].structure, c.structure);
}

constexpr const char* kCsum = "mke2fs -t ext4 -b 1024";
constexpr const char* kGdtCsum = "mke2fs -t ext4 -b 1024 -O ^metadata_csum,uninit_bg";

INSTANTIATE_TEST_SUITE_P(
    Images, ExtfsChecksumDamage,
    ::testing::Values(
        // f_bad_gdt_csum: the descriptor's own checksum.
        DamageCase{"descriptor", kCsum, "set_bg 1 checksum 0x1234\n", 1, "the group descriptor", true},
        // f_bad_bbitmap and f_bad_ibitmap: a bitmap checksum changed and the
        // descriptor's checksum left as it was, so both fail.
        DamageCase{"block_bitmap_and_descriptor", kCsum, "set_bg 0 block_bitmap_csum 0x1234\n", 0,
                   "the group descriptor", true},
        DamageCase{"inode_bitmap_and_descriptor", kCsum, "set_bg 0 inode_bitmap_csum 0x1234\n", 0,
                   "the group descriptor", true},
        // f_bad_bmap_csum: the bitmap alone, its descriptor sealed again.
        DamageCase{"block_bitmap", kCsum, "set_bg 1 block_bitmap_csum 0x1234\nset_bg 1 checksum calc\n", 1,
                   "the block bitmap", false},
        DamageCase{"inode_bitmap", kCsum, "set_bg 0 inode_bitmap_csum 0x1234\nset_bg 0 checksum calc\n", 0,
                   "the inode bitmap", false},
        // The older CRC-16 descriptor checksum (debugfs seals it again
        // whatever it is told): group 1's bg_checksum in the table of
        // 64-byte descriptors at block 2.
        DamageCase{"gdt_csum_descriptor", kGdtCsum, "", 1, "the group descriptor", true, 2048 + 64 + 0x1E}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace extfs_checksum_test
}  // namespace ExtfsDriverTest
