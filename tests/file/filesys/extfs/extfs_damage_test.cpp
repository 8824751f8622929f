// Damaged volumes and maps: each case gives 0x4000D and changes nothing on
// the disk. Superblock and descriptor damage makes the probe answer null;
// map damage is found by Lookup and Free.

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>

#include "common/endian.h"
#include "common/text.h"
#include "file/file_error.h"
#include "tests/file/filesys/extfs/extfs_fixture.h"
#include "tests/file/filesys/extfs/extfs_walker.h"

namespace ExtfsDriverTest {
namespace extfs_damage_test {

void PutLE32(const std::string& image, std::size_t offset, std::uint32_t v) {
  std::vector<unsigned char> b(4);
  Common::StoreLE32(b.data(), v);
  Testing::WriteFile(image, offset, b);
}
void PutLE16(const std::string& image, std::size_t offset, std::uint16_t v) {
  std::vector<unsigned char> b(2);
  Common::StoreLE16(b.data(), v);
  Testing::WriteFile(image, offset, b);
}

// Byte offset of inode `number`'s record in the image.
std::size_t InodeOffset(const std::string& image, unsigned int number, unsigned int blockSize) {
  const std::string out = Testing::Capture("debugfs -R 'imap <" + std::to_string(number) + ">' '" + image +
                                           "' 2>/dev/null");
  std::smatch m;
  const std::regex at(R"(located at block (\d+), offset 0x([0-9a-fA-F]+))");
  EXPECT_TRUE(std::regex_search(out, m, at)) << out;
  return static_cast<std::size_t>(std::stoull(m[1]) * blockSize + std::stoull(m[2], nullptr, 16));
}

struct SuperCase {
  const char* name;
  const char* mkfs;
  std::function<void(const std::string&)> damage;
};

TEST(ExtfsDamage, BadSuperblocksAndDescriptorsAreRefusedAndNothingChanges) {
  ASSERT_EQ(MissingTools(), "");
  const char* plain = "mke2fs -t ext4 -b 1024 -N 512 -O ^metadata_csum,^uninit_bg";
  const SuperCase cases[] = {
      {"magic", plain, [](const std::string& i) { PutLE16(i, 1024 + 0x38, 0x1234); }},
      {"block size", plain, [](const std::string& i) { PutLE32(i, 1024 + 0x18, 7); }},
      {"block size beyond the volume", plain, [](const std::string& i) { PutLE32(i, 1024 + 0x18, 4); }},
      {"group count", plain, [](const std::string& i) { PutLE32(i, 1024 + 0x00, 513); }},
      {"blocks per group", plain, [](const std::string& i) { PutLE32(i, 1024 + 0x20, 0); }},
      {"blocks count", plain, [](const std::string& i) { PutLE32(i, 1024 + 0x04, 0x7FFFFFFF); }},
      {"inode table outside", plain, [](const std::string& i) { PutLE32(i, 2048 + 32 + 0x08, 0x00FFFFFF); }},
      {"block bitmap outside", plain, [](const std::string& i) { PutLE32(i, 2048 + 0x00, 0x7FFFFFFF); }},
  };
  for (const SuperCase& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::TempDir dir;
    const std::string image = dir.Join("fs.img");
    ASSERT_EQ(MakeVolume(image, 16, c.mkfs), "");
    c.damage(image);
    const std::string before = Md5(image);
    {
      Mount m(image);
      EXPECT_EQ(m.get(), nullptr);
    }
    EXPECT_EQ(Md5(image), before);
    // The driver itself says why.
    auto disk = Testing::FileDisk::Open(image);
    try {
      extfs::ExtfsDriver driver(disk.get(), 0, 16 * 2048, 0x45585447u, nullptr, 0);
      ADD_FAILURE() << "mounted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), File::kCorrupted);
    }
  }
}

TEST(ExtfsDamage, AFirstDataBlockThatDoesNotFitTheBlockSizeIsUnsupported) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("fs.img");
  ASSERT_EQ(MakeVolume(image, 16, "mke2fs -t ext4 -b 1024 -N 512 -O ^metadata_csum"), "");
  PutLE32(image, 1024 + 0x14, 0);
  auto disk = Testing::FileDisk::Open(image);
  try {
    extfs::ExtfsDriver driver(disk.get(), 0, 16 * 2048, 0x45585448u, nullptr, 0);
    ADD_FAILURE() << "mounted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), File::kUnsupported);
  }
}

// A file of six extents under a depth-1 root.
class ExtentDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MissingTools(), "");
    const std::string src = m_dir.Join("src");
    ASSERT_EQ(Testing::RunShell("mkdir -p '" + src + "' && truncate -s 2M '" + src + "/f' && for o in 0 100 200 300 400 500; do "
                                "head -c 3000 /dev/urandom | dd of='" + src + "/f' bs=1024 seek=$o conv=notrunc status=none; done"),
              0);
    m_image = m_dir.Join("fs.img");
    ASSERT_EQ(MakeVolume(m_image, 16, "mke2fs -t ext4 -b 1024 -N 512 -O ^metadata_csum -d '" + src + "'"), "");
    m_inode = InodeOf(m_image, "/f");
    m_at = InodeOffset(m_image, m_inode, 1024);
    const std::vector<unsigned char> root = Testing::ReadFile(m_image, m_at + 40, 60);
    ASSERT_EQ(Common::LoadLE16(root.data() + 6), 1u) << "the fixture's tree has depth 1";
    m_leaf = Common::LoadLE32(root.data() + 16);
  }

  // Lookup and Free both give 0x4000D; after a flush the image is as it was.
  void ExpectRefused() {
    const std::string before = Md5(m_image);
    {
      Mount m(m_image);
      ASSERT_NE(m.get(), nullptr);
      try {
        DriverBlocks(*m, m_inode - 1);
        ADD_FAILURE() << "Lookup read the damaged map";
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), File::kCorrupted);
      }
      extfs::ext2_inode inode = ReadInode(*m, m_inode - 1);
      extfs::InodeLocationProcessor& p = m->GetLocationProcessor(inode.i_flags.get());
      extfs::InodeIndirectsCache cache(*m, p.GetMaxIndirectionLevel());
      try {
        p.Free(extfs::BlockArea(inode), 0, 1u << 20, cache);
        ADD_FAILURE() << "Free went through the damaged map";
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), File::kCorrupted);
      }
      m->Flush();
    }
    EXPECT_EQ(Md5(m_image), before);
  }

  // Free gives 0x4000D; after a flush the image is as it was.
  void ExpectFreeRefused() {
    const std::string before = Md5(m_image);
    {
      Mount m(m_image);
      ASSERT_NE(m.get(), nullptr);
      extfs::ext2_inode inode = ReadInode(*m, m_inode - 1);
      extfs::InodeLocationProcessor& p = m->GetLocationProcessor(inode.i_flags.get());
      extfs::InodeIndirectsCache cache(*m, p.GetMaxIndirectionLevel());
      unsigned char iblock[60];
      std::memcpy(iblock, extfs::BlockArea(inode), 60);
      try {
        p.Free(iblock, 0, 1u << 20, cache);
        ADD_FAILURE() << "Free went through the damaged map";
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), File::kCorrupted);
      }
      EXPECT_EQ(std::memcmp(iblock, extfs::BlockArea(inode), 60), 0) << "the root changed";
      m->Flush();
    }
    EXPECT_EQ(Md5(m_image), before);
  }

  Testing::TempDir m_dir;
  std::string m_image;
  unsigned int m_inode = 0;
  std::size_t m_at = 0;
  unsigned long long m_leaf = 0;
};

TEST_F(ExtentDamage, RootWithABadMagic) {
  PutLE16(m_image, m_at + 40, 0xF30B);
  ExpectRefused();
}

TEST_F(ExtentDamage, RootWithMoreEntriesThanItsMaximum) {
  PutLE16(m_image, m_at + 40 + 2, 5);
  ExpectRefused();
}

TEST_F(ExtentDamage, RootDeeperThanTheFormatAllows) {
  PutLE16(m_image, m_at + 40 + 6, 6);
  ExpectRefused();
}

TEST_F(ExtentDamage, ChildNotShallowerThanItsIndex) {
  PutLE16(m_image, m_leaf * 1024 + 6, 1);
  ExpectRefused();
}

TEST_F(ExtentDamage, TwoExtentsOnOneBlock) {
  // The second extent of the leaf starts where the first does.
  const std::vector<unsigned char> first = Testing::ReadFile(m_image, m_leaf * 1024 + 12 + 8, 4);
  Testing::WriteFile(m_image, m_leaf * 1024 + 24 + 8, first);
  ExpectFreeRefused();
}

TEST_F(ExtentDamage, TwoIndexEntriesOnOneLeaf) {
  // A second root entry, for logical blocks from 1000 on, names the same
  // leaf: freeing everything would free the leaf twice.
  const std::vector<unsigned char> entry = Testing::ReadFile(m_image, m_at + 40 + 12, 12);
  Testing::WriteFile(m_image, m_at + 40 + 24, entry);
  PutLE32(m_image, m_at + 40 + 24, 1000);
  PutLE16(m_image, m_at + 40 + 2, 2);
  ExpectFreeRefused();
}

TEST(ExtfsDamage, AnIndirectMapThatPointsTwiceAtOneBlockIsFreedNowhere) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("mkdir -p '" + src + "' && head -c 300000 /dev/urandom > '" + src + "/f'"), 0);
  const std::string image = dir.Join("fs.img");
  ASSERT_EQ(MakeVolume(image, 16, "mke2fs -t ext3 -b 1024 -N 512 -d '" + src + "'"), "");
  const unsigned int inode = InodeOf(image, "/f");
  const std::size_t at = InodeOffset(image, inode, 1024);
  // Block 290 of the file (in the double-indirect range) also sits at 0: a
  // duplicate met only late in the walk.
  unsigned long long dup = 0;
  {
    Mount m(image);
    const std::vector<unsigned long long> blocks = DriverBlocks(*m, inode - 1);
    ASSERT_GT(blocks.size(), 290u);
    dup = blocks[290];
  }
  PutLE32(image, at + 40, static_cast<std::uint32_t>(dup));
  const std::string before = Md5(image);
  {
    Mount m(image);
    extfs::ext2_inode record = ReadInode(*m, inode - 1);
    extfs::InodeLocationProcessor& p = m->GetLocationProcessor(record.i_flags.get());
    extfs::InodeIndirectsCache cache(*m, p.GetMaxIndirectionLevel());
    unsigned char iblock[60];
    std::memcpy(iblock, extfs::BlockArea(record), 60);
    try {
      p.Free(iblock, 0, 1u << 20, cache);
      ADD_FAILURE() << "Free went through the damaged map";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), File::kCorrupted);
    }
    EXPECT_EQ(std::memcmp(iblock, extfs::BlockArea(record), 60), 0) << "the map changed";
    m->Flush();
  }
  EXPECT_EQ(Md5(image), before);
}


// Bits the bitmaps lost under a file that is then removed, placed where
// the lie is found: an inode freed while its bit is clear at that bit of
// the group's inode bitmap; a block an indirect block maps while free at
// the entry naming it.
TEST(ExtfsDamage, WhatIsFreedWhileFreeIsPlacedWhereItIsFound) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  // 20 KiB: twelve direct blocks, then an indirect block naming the rest.
  ASSERT_EQ(Testing::RunShell("mkdir -p '" + src + "' && head -c 20480 /dev/urandom > '" + src + "/f'"), 0);
  const std::string sound = dir.Join("sound.img");
  ASSERT_EQ(MakeVolume(sound, 16, "mke2fs -t ext3 -b 1024 -N 512 -d '" + src + "'"), "");
  const unsigned int inode = InodeOf(sound, "/f");
  const Dump dump = ReadDump(sound);
  const unsigned long long perGroup = std::stoull(dump.header.at("Inodes per group"));
  // debugfs lists the data blocks with the indirect one after the twelfth.
  std::vector<unsigned long long> blocks;
  {
    const std::string listed = Debugfs(sound, "blocks /f\n", false);
    std::istringstream list(listed.substr(listed.find('\n') + 1));
    for (unsigned long long b = 0; list >> b;) blocks.push_back(b);
  }
  ASSERT_GE(blocks.size(), 15u);
  const unsigned long long indirect = blocks[12], named = blocks[13];
  {
    // The indirect block's first entry is the file's thirteenth block.
    const std::vector<unsigned char> entry = Testing::ReadFile(sound, indirect * 1024, 4);
    ASSERT_EQ(Common::LoadLE32(entry.data()), named);
  }
  const struct {
    const char* name;
    std::string debugfs;
    std::string text;
    unsigned long long offset;
  } rows[] = {
      {"inode", "freei /f\n",
       "allocation bitmap " + std::to_string((inode - 1) / perGroup) + ": bit " + std::to_string((inode - 1) % perGroup) +
           " freed while free",
       dump.groups[(inode - 1) / perGroup].inodeBitmap * 1024 + (inode - 1) % perGroup / 8},
      {"indirect", "freeb " + std::to_string(named) + "\n",
       "block " + std::to_string(named) + ": mapped, but outside the volume or free", indirect * 1024},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string image = dir.Join("damaged.img");
    ASSERT_EQ(Testing::RunShell("cp '" + sound + "' '" + image + "'"), 0);
    Debugfs(image, row.debugfs);
    Common::Error error;
    {
      Mount m(image);
      ASSERT_NE(m.get(), nullptr);
      try {
        m->GetDirectoryObject(0u)->Remove(Wide("f"));
      } catch (const Common::Error& e) {
        error = e;
      }
    }
    const std::string text = Common::WStringToUtf8(error.GetText());
    ASSERT_EQ(error.GetCode(), File::kCorrupted) << text;
    EXPECT_NE(text.find(row.text), std::string::npos) << text;
    EXPECT_EQ(error.GetNumber("offset"), row.offset) << text;
  }
}

// --- the words of the damage ---

// The object an error names and the byte of the volume where it lies.
struct DamageWords {
  std::string kind;
  unsigned long long number;
  unsigned long long offset;
};

// What a words case damages and meets, on a volume of a file of six extents
// under a depth-1 tree (/f) and a directory of a few names (/d).
struct WordsVolume {
  std::string image;
  unsigned int file = 0, dir = 0;
  std::size_t fileAt = 0, dirAt = 0, rootAt = 0;  // their inode records
  unsigned long long leaf = 0;         // /f's extent leaf
  unsigned long long dirBlock = 0;     // /d's first block
  unsigned long long descriptorBytes = 32;
};

struct WordsCase {
  const char* name;
  // Damages the volume and answers the words the error must carry.
  DamageWords (*damage)(const WordsVolume& v);
  // Meets the damage: "mount", "read" (/f) or "list" (the whole tree).
  const char* meet;
};

const WordsCase kWordsCases[] = {
    {"superblock magic",
     [](const WordsVolume& v) {
       PutLE16(v.image, 1024 + 0x38, 0x1234);
       return DamageWords{"superblock", File::kSingle, 1024};
     },
     "mount"},
    {"superblock inodes per group",
     [](const WordsVolume& v) {
       PutLE32(v.image, 1024 + 0x28, 0);
       return DamageWords{"superblock", File::kSingle, 1024};
     },
     "mount"},
    {"descriptor's inode table past the volume",
     [](const WordsVolume& v) {
       Debugfs(v.image, "set_bg 1 inode_table 20000\n");
       return DamageWords{"group descriptor", 1, 2048 + v.descriptorBytes};
     },
     "mount"},
    {"extent root magic",
     [](const WordsVolume& v) {
       PutLE16(v.image, v.fileAt + 40, 0xF30B);
       return DamageWords{"inode", v.file, v.fileAt + 40};
     },
     "read"},
    {"extent leaf magic",
     [](const WordsVolume& v) {
       PutLE16(v.image, v.leaf * 1024, 0xF30B);
       return DamageWords{"inode", v.file, v.leaf * 1024};
     },
     "read"},
    // eh_depth, 6 bytes into the root: deeper than any tree the kernel makes.
    {"extent root depth",
     [](const WordsVolume& v) {
       PutLE16(v.image, v.fileAt + 40 + 6, 9);
       return DamageWords{"inode", v.file, v.fileAt + 40};
     },
     "read"},
    // eh_entries, 2 bytes into the leaf block: more entries than the block holds.
    {"extent leaf entry count",
     [](const WordsVolume& v) {
       PutLE16(v.image, v.leaf * 1024 + 2, 500);
       return DamageWords{"inode", v.file, v.leaf * 1024};
     },
     "read"},
    // The first leaf entry's ee_start_lo, 8 bytes into the entry after the
    // 12-byte header: a block far past the volume's end, named at its leaf.
    {"extent leaf entry past the volume",
     [](const WordsVolume& v) {
       PutLE32(v.image, v.leaf * 1024 + 12 + 8, 0x00F00000);
       return DamageWords{"inode", v.file, v.leaf * 1024};
     },
     "read"},
    {"directory size",
     [](const WordsVolume& v) {
       PutLE32(v.image, v.dirAt + 4, 1000);
       return DamageWords{"inode", v.dir, v.dirAt};
     },
     "list"},
    // Every inode of the volume keeps its extent flag: the root, met first,
    // is named with the byte of its flags.
    {"extent flag on a volume without extents",
     [](const WordsVolume& v) {
       Debugfs(v.image, "feature -extent\n");
       return DamageWords{"inode", 2, v.rootAt + 0x20};
     },
     "read"},
    // Mode 0100644 made 0160644, a type no file has: placed at the mode.
    {"file type no file has",
     [](const WordsVolume& v) {
       PutLE16(v.image, v.fileAt, 0xE1A4);
       return DamageWords{"inode mode", 0xE1A4, v.fileAt};
     },
     "list"},
    {"directory entry record length",
     [](const WordsVolume& v) {
       // The ".." entry's record length, at byte 12 + 4 of the block.
       PutLE16(v.image, v.dirBlock * 1024 + 16, 5);
       return DamageWords{"inode", v.dir, v.dirBlock * 1024 + 12};
     },
     "list"},
};

TEST(ExtfsDamageWords, EachStructureIsNamedByItsObjectAndItsByte) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("mkdir -p '" + src + "/d' && truncate -s 2M '" + src + "/f' && for o in 0 100 200 300 400 500; do "
                              "head -c 3000 /dev/urandom | dd of='" + src + "/f' bs=1024 seek=$o conv=notrunc status=none; done"
                              " && for n in a b c; do echo $n > '" + src + "/d/'$n; done"),
            0);
  const std::string sound = dir.Join("sound.img");
  ASSERT_EQ(MakeVolume(sound, 16, "mke2fs -t ext4 -b 1024 -N 512 -O ^metadata_csum -d '" + src + "'"), "");
  WordsVolume v;
  v.file = InodeOf(sound, "/f");
  v.dir = InodeOf(sound, "/d");
  v.fileAt = InodeOffset(sound, v.file, 1024);
  v.dirAt = InodeOffset(sound, v.dir, 1024);
  v.rootAt = InodeOffset(sound, 2, 1024);
  v.leaf = Common::LoadLE32(Testing::ReadFile(sound, v.fileAt + 40 + 16, 4).data());
  const std::string blocks = Debugfs(sound, "blocks /d\n", false);
  v.dirBlock = std::stoull(blocks.substr(blocks.find('\n') + 1));
  const std::string header = Testing::Capture("dumpe2fs -h '" + sound + "' 2>/dev/null | grep 'Group descriptor size'");
  if (!header.empty()) v.descriptorBytes = std::stoull(header.substr(header.find(':') + 1));
  for (const WordsCase& c : kWordsCases) {
    SCOPED_TRACE(c.name);
    v.image = dir.Join("damaged.img");
    ASSERT_EQ(Testing::RunShell("cp '" + sound + "' '" + v.image + "'"), 0);
    const DamageWords words = c.damage(v);
    Common::Error error;
    try {
      auto disk = Testing::FileDisk::Open(v.image);
      extfs::ExtfsDriver driver(disk.get(), 0, 16 * 2048, 0x45585457u, nullptr, 0);
      if (std::string(c.meet) == "read") (void)ReadFile(driver, "/f");
      if (std::string(c.meet) == "list") (void)Walk(driver);
    } catch (const Common::Error& e) {
      error = e;
    }
    const std::string text = Common::WStringToUtf8(error.GetText());
    ASSERT_EQ(error.GetCode(), File::kCorrupted) << text;
    EXPECT_EQ(error.GetNumber(words.kind.c_str()), words.number) << text;
    EXPECT_EQ(error.GetNumber("offset"), words.offset) << text;
    const std::string object = words.number == File::kSingle ? words.kind : words.kind + " " + std::to_string(words.number);
    EXPECT_EQ(text.rfind("The file is corrupted: " + object + ": ", 0), 0u) << text;
  }
}

}  // namespace
}  // namespace ExtfsDriverTest
