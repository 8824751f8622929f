// The control structures and the used-block bitmap of the ext processors,
// against dumpe2fs, sleuthkit's blkls and debugfs, and on damaged volumes
// that e2fsck also refuses.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/errors.h"
#include "fdisk/ver2c/snapshot_ext2.h"
#include "resizer/snapshot_bitmap.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ext2fs/ext_fixture.h"

namespace ext_bitmap_test {

using ExtTest::BlklsUsed;
using ExtTest::DumpedUsed;
using ExtTest::Quote;

std::string MakeTree(const Testing::TempDir& dir) {
  const std::string root = dir.Join("tree");
  Testing::RunShell("mkdir -p " + Quote(root + "/a/b") + " && cd " + Quote(root) +
                    " && head -c 200000 /dev/urandom > big && head -c 3000 /dev/urandom > a/small"
                    " && head -c 70000 /dev/urandom > a/b/mid && ln a/small hard && ln -s big link"
                    " && truncate -s 3M sparse && dd if=/dev/urandom of=sparse bs=4096 seek=300 count=2"
                    " conv=notrunc status=none && ln -s " +
                    std::string(120, 'p') + " slowlink");
  return root;
}

// What the bitmap leaves out on purpose, from dumpe2fs's own layout: the
// inode tables of groups whose inodes were never initialised. Backup
// superblocks, descriptor copies and reserved descriptor blocks stay.
std::set<unsigned long long> LeftOut(const std::string& path) {
  std::set<unsigned long long> out;
  const auto groups = ExtTest::DumpGroups(path);
  for (unsigned int k = 1; k < groups.size(); ++k) {
    const auto& d = groups[k];
    if (d.flags.find("INODE_UNINIT") == std::string::npos) continue;
    for (unsigned long long x = d.tableFirst; x <= d.tableLast; ++x) out.insert(x);
  }
  return out;
}

std::set<unsigned long long> SetOf(const resizer::Bitmap& b) {
  std::set<unsigned long long> s;
  for (unsigned long long i = 0; i < b.Count(); ++i)
    if (b.Get(i)) s.insert(i);
  return s;
}

struct BitmapRecipe {
  const char* name;
  int type;
  const char* args;
  bool blkls = true;  // sleuthkit reads this layout
};

const BitmapRecipe kBitmapRecipes[] = {
    {"ext2_rev0", 6, "-t ext2 -r 0 -b 1024"},
    {"ext2_1k", 6, "-t ext2 -b 1024 -I 128"},
    {"ext3_1k", 5, "-t ext3 -b 1024"},
    {"ext3_4k", 5, "-t ext3 -b 4096 -g 2048"},
    {"ext4_4k_uninit_flex", 4, "-t ext4 -O ^metadata_csum,uninit_bg -b 4096 -g 1024 -G 4"},
    {"ext4_1k_metabg", 4, "-t ext4 -O ^metadata_csum,meta_bg,^resize_inode -b 1024 -g 1024", false},
    {"ext4_1k_noflex", 4, "-t ext4 -O ^metadata_csum,^flex_bg,uninit_bg,^64bit -b 1024"},
};

class ExtBitmapTest : public ::testing::TestWithParam<BitmapRecipe> {
 protected:
  void SetUp() override {
    const std::string tree = MakeTree(m_dir);
    m_path = ExtTest::MakeImage(m_dir, "fs.img", 16, std::string(GetParam().args) + " -d " + Quote(tree));
    m_disk = ExtTest::OpenDisk(m_path);
  }

  Testing::TempDir m_dir;
  std::string m_path;
  std::unique_ptr<Testing::FileDisk> m_disk;
};

TEST_P(ExtBitmapTest, UsedBlocksEqualDumpe2fsAndBlklsLessWhatNeedsNoImage) {
  auto p = ExtTest::Open(m_disk.get(), GetParam().type);
  p->ReadControlStructures(0, nullptr);
  auto header = ExtTest::DumpHeader(m_path);
  EXPECT_EQ(std::to_string(p->FreeBlockCount()), header["Free blocks"]);
  EXPECT_EQ(std::to_string(p->FreeInodeCount()), header["Free inodes"]);
  EXPECT_EQ(p->Flags() & 0x18u, 0u);
  resizer::Bitmap used;
  p->GetBitmap(used);
  ASSERT_EQ(used.Count(), p->GetBlockCount());
  const auto got = SetOf(used);
  const auto leftOut = LeftOut(m_path);
  for (const auto& [name, reference] :
       {std::pair{"dumpe2fs", DumpedUsed(m_path, p->GetBlockCount())}, std::pair{"blkls", BlklsUsed(m_path)}}) {
    SCOPED_TRACE(name);
    if (std::string(name) == "blkls" && !GetParam().blkls) continue;
    std::set<unsigned long long> expected;
    for (unsigned long long b : reference)
      if (leftOut.count(b) == 0 && b < p->GetBlockCount()) expected.insert(b);
    // blkls knows no block below the first data block, and reads a group
    // whose block bitmap was never initialised as all free, where dumpe2fs
    // (and the kernel) count its superblock and descriptor copies.
    if (std::string(name) == "blkls") {
      for (unsigned long long b = 0; b < p->FirstDataBlock(); ++b) expected.insert(b);
      for (const auto& d : ExtTest::DumpGroups(m_path))
        if (d.flags.find("BLOCK_UNINIT") != std::string::npos)
          for (unsigned long long b = d.first; b <= d.last; ++b)
            if (got.count(b) != 0) expected.insert(b);
    }
    std::vector<unsigned long long> missing, extra;
    for (unsigned long long b : expected)
      if (got.count(b) == 0) missing.push_back(b);
    for (unsigned long long b : got)
      if (expected.count(b) == 0) extra.push_back(b);
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << missing.front();
    EXPECT_TRUE(extra.empty()) << extra.size() << " extra, first " << (extra.empty() ? 0 : extra.front());
  }
}

TEST_P(ExtBitmapTest, TheQuickPassCloneSizeFollowsTheFreeLists) {
  auto p = ExtTest::Open(m_disk.get(), GetParam().type);
  p->ReadControlStructures(1, nullptr);
  const unsigned long long count = p->GetBlockCount();
  const auto used = DumpedUsed(m_path, count);
  const unsigned long long freeCount = count - used.size();
  ASSERT_EQ(freeCount, p->FreeBlockCount());
  const unsigned long long u = count - p->FirstDataBlock() - freeCount;
  unsigned long long q = 0;
  for (unsigned long long b = p->FirstDataBlock() + u; b < count; ++b)
    if (used.count(b) == 0) ++q;
  EXPECT_EQ(p->MinimalCloneSectors(), (count - std::min(q, freeCount)) * (p->BlockSize() / 512));
  if (p->JournalInodeIndex() >= 0) {
    EXPECT_EQ(p->JournalLength(), std::stoull(ExtTest::DumpHeader(m_path)["Total journal blocks"]));
  }
}

// The restore road in miniature: only the bitmap's blocks are copied, and
// every used block comes back; the repair then rewrites the backups from
// group 0.
TEST_P(ExtBitmapTest, ACopyOfTheBitmapsBlocksHoldsEveryFileAndIsWholeAfterTheRepair) {
  auto p = ExtTest::Open(m_disk.get(), GetParam().type);
  p->ReadControlStructures(0, nullptr);
  resizer::Bitmap used;
  p->GetBitmap(used);
  const std::string copy = m_dir.Join("copy.img");
  ExtTest::CopyBlocks(m_disk.get(), used, p->BlockSize(), copy, 16);
  // Before any repair: every block dumpe2fs calls used reads back as it is,
  // the backup superblocks (block 8193 of a 1 KiB-block volume) among them.
  {
    const auto leftOut = LeftOut(m_path);
    const unsigned int size = p->BlockSize();
    std::vector<unsigned long long> differing;
    unsigned int backups = 0;
    for (unsigned long long b : DumpedUsed(m_path, p->GetBlockCount())) {
      if (leftOut.count(b) != 0) continue;
      if (Testing::ReadFile(copy, b * size, size) != Testing::ReadFile(m_path, b * size, size)) differing.push_back(b);
    }
    for (const auto& g : ExtTest::DumpGroups(m_path))
      if (g.superblock && g.first > p->FirstDataBlock()) {
        ++backups;
        EXPECT_EQ(Testing::ReadFile(copy, g.first * size, size), Testing::ReadFile(m_path, g.first * size, size))
            << "the backup superblock at " << g.first;
      }
    EXPECT_GT(backups, 0u);
    EXPECT_TRUE(differing.empty()) << differing.size() << " used blocks differ, first " << differing.front();
  }
  const std::string a = m_dir.Join("from"), b = m_dir.Join("to");
  const std::string from = ExtTest::FileHashes(m_dir, m_path, a);
  EXPECT_NE(from.find("a/b/mid"), std::string::npos);
  EXPECT_EQ(ExtTest::FileHashes(m_dir, copy, b), from);

  const auto groupZero = Testing::ReadFile(copy, 0, 3 * p->BlockSize());
  {
    auto disk = ExtTest::OpenDisk(copy);
    auto q = ExtTest::Open(disk.get(), GetParam().type);
    q->FixAfterRestore(FormatParameters());
  }
  EXPECT_EQ(Testing::ReadFile(copy, 0, 3 * p->BlockSize()), groupZero) << "group 0 is never rewritten";
  int status = 0;
  const std::string log = Testing::Capture("e2fsck -fn " + Quote(copy) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << log;
  ExtTest::ExpectBackupsEqual(copy, m_path);
}

std::string BitmapName(const ::testing::TestParamInfo<BitmapRecipe>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Recipes, ExtBitmapTest, ::testing::ValuesIn(kBitmapRecipes), BitmapName);

// --- Damage ---

std::vector<unsigned long long> BlocksOf(const Testing::TempDir& dir, const std::string& path,
                                         const std::string& name) {
  std::vector<unsigned long long> out;
  std::istringstream in(ExtTest::Debugfs(dir, path, {"blocks " + name}).at(0));
  unsigned long long v;
  while (in >> v) out.push_back(v);
  return out;
}

// Byte changes at a block of the fixture: the EA block of /a/small or the
// first block of directory /a.
struct BytePatch {
  bool eaBlock;
  const char* find;  // the bytes to look for in the block (null: offset 0)
  unsigned int offset;  // from where they are found
  std::vector<unsigned char> bytes;
};

// What the damaged fixture looks like, for the words a row expects.
struct DamagedVolume {
  const Testing::TempDir& dir;
  std::string path;
  std::vector<unsigned long long> big;  // the blocks of /big
  unsigned long long ea = 0;            // the EA block of /a/small
  unsigned long long dirBlock = 0;      // the first block of /a
  unsigned long long found = 0;         // the byte where the last patch's `find` was found
  unsigned long long freeInode = 0;     // the first inode free before the damage

  unsigned long long Inode(const std::string& name) const {
    const std::string out = ExtTest::Debugfs(dir, path, {"stat " + name}).at(0);
    return std::stoull(out.substr(out.find("Inode: ") + 7));
  }
  // The byte of inode `name`'s record.
  unsigned long long Record(const std::string& name) const {
    const std::string out = ExtTest::Debugfs(dir, path, {"imap " + name}).at(0);
    const auto block = out.find("located at block ");
    const auto offset = out.find("offset 0x");
    return std::stoull(out.substr(block + 17)) * 1024 + std::stoull(out.substr(offset + 9), nullptr, 16);
  }
  // The byte of the block bitmap that holds block `b`.
  unsigned long long BitmapByte(unsigned long long b) const {
    for (const auto& g : ExtTest::DumpGroups(path))
      if (b >= g.first && b <= g.last) return g.blockBitmap * 1024 + (b - g.first) / 8;
    return 0;
  }
  // The byte of group `g`'s descriptor (the table follows the superblock).
  unsigned long long DescriptorByte(unsigned int g) const {
    const auto header = ExtTest::DumpHeader(path);
    const auto size = header.find("Group descriptor size");
    return 2 * 1024 + g * (size == header.end() ? 32ull : std::stoull(size->second));
  }
};

// The object the error names: its field, the field's number and the byte
// of the partition where the damage lies.
struct Words {
  std::string kind;
  unsigned long long number;
  unsigned long long offset;
  // Whether the text reads "kind number: "; some texts are the host's own.
  bool inText = true;
};

struct Damage {
  const char* name;
  // debugfs -w requests, one a line; %B is the first block of /big, %F the
  // first free inode.
  const char* requests;
  unsigned int code;
  std::vector<BytePatch> patches = {};
  Words (*words)(const DamagedVolume&) = nullptr;
  // More mke2fs arguments: descriptors debugfs changes keep no checksum.
  const char* mkfs = "";
};

const Damage kDamages[] = {
    {"links_count", "sif /a/small links_count 5", 0x70013, {},
     [](const DamagedVolume& v) { return Words{"inode", v.Inode("/a/small"), v.Record("/a/small")}; }},
    {"shared_block", "sif /a/b/mid block[5] %B", 0x70014, {},
     [](const DamagedVolume& v) {
       // Whichever of the two is walked second finds the block taken.
       return Words{"inode", std::max(v.Inode("/big"), v.Inode("/a/b/mid")), v.big.at(0) * 1024};
     }},
    {"freeb_of_used_block", "freeb %B", 0x70016, {},
     [](const DamagedVolume& v) {
       const auto groups = ExtTest::DumpGroups(v.path);
       unsigned long long g = 0;
       while (v.big.at(0) > groups.at(g).last) ++g;
       return Words{"block bitmap", g, v.BitmapByte(v.big.at(0))};
     }},
    {"wrong_directory_size", "sif /a size 8192", 0x7000F, {},
     [](const DamagedVolume& v) { return Words{"inode", v.Inode("/a"), v.Record("/a")}; }},
    {"resize_inode_direct_block", "sif <7> block[0] 1234", 0x70012, {},
     [](const DamagedVolume& v) { return Words{"inode", 7, v.Record("<7>")}; }},
    {"directory_link_count", "sif /a links_count 7", 0x70013, {},
     [](const DamagedVolume& v) { return Words{"inode", v.Inode("/a"), v.Record("/a")}; }},
    {"ea_refcount", "", 0x70013, {{true, nullptr, 4, {2, 0, 0, 0}}},
     [](const DamagedVolume& v) { return Words{"attribute block", v.ea, v.ea * 1024}; }},
    {"ea_value_overlaps_header", "", 0x7001B, {{true, nullptr, 32 + 2, {8, 0}}},
     [](const DamagedVolume& v) { return Words{"attribute block", v.ea, v.ea * 1024 + 8}; }},
    {"slash_in_a_name", "", 0x7000E, {{false, "small", 1, {'/'}}},
     // The entry starts 8 bytes before its name.
     [](const DamagedVolume& v) { return Words{"inode", v.Inode("/a"), v.found - 8}; }},
    {"dot_and_dotdot_swapped", "", 0x7000E, {{false, nullptr, 6, {2, 2, '.', '.'}}, {false, nullptr, 18, {1, 2, '.', 0}}},
     [](const DamagedVolume& v) { return Words{"inode", v.Inode("/a"), v.dirBlock * 1024}; }},
    {"extent_root_magic", "sif /big block[0] 0x0001f30b", 0x70012, {},
     [](const DamagedVolume& v) { return Words{"inode", v.Inode("/big"), v.Record("/big") + 40}; }},
    {"journal_not_a_file", "sif <8> mode 040600", 0x70012, {},
     [](const DamagedVolume& v) { return Words{"inode", 8, v.Record("<8>")}; }},
    {"inode_table_outside_its_area", "set_bg 1 inode_table 20000", 0x70011, {},
     [](const DamagedVolume& v) { return Words{"group descriptor", 1, v.DescriptorByte(1)}; }, "-O ^metadata_csum"},
    {"block_bitmap_outside_its_area", "set_bg 1 block_bitmap 20000", 0x70011, {},
     [](const DamagedVolume& v) { return Words{"group descriptor", 1, v.DescriptorByte(1)}; }, "-O ^metadata_csum"},
    {"descriptor_checksum", "set_bg 1 checksum 0x1234", 0x70011, {},
     // The text stays the one the host shows when it stores the partition
     // whole ("... of group 1 does not match its contents").
     [](const DamagedVolume& v) { return Words{"group descriptor", 1, v.DescriptorByte(1), false}; }},
    {"inode_in_use_without_links", "seti <%F>", 0x70017, {},
     [](const DamagedVolume& v) {
       // Past the inodes its descriptor says the group handed out: the bit is
       // the damage.
       const auto g = ExtTest::DumpGroups(v.path).at(0);
       return Words{"inode bitmap", 0, g.inodeBitmap * 1024 + (v.freeInode - 1) / 8};
     }},
};

class ExtDamageTest : public ::testing::TestWithParam<Damage> {};

std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values)
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
  return text;
}

TEST_P(ExtDamageTest, TheChecksRefuseWhatE2fsckRefusesAndNameTheObject) {
  Testing::TempDir dir;
  const std::string tree = MakeTree(dir);
  const std::string path =
      ExtTest::MakeImage(dir, "fs.img", 16, "-t ext4 -b 1024 -I 128 " + std::string(GetParam().mkfs) + " -d " + Quote(tree),
                         "ea_set /a/small user.big " + std::string(300, 'e'));
  DamagedVolume volume{dir, path, {}, 0, 0, 0, 0};
  volume.big = BlocksOf(dir, path, "/big");
  const std::string free = ExtTest::Debugfs(dir, path, {"ffi"}).at(0);
  volume.freeInode = std::stoull(free.substr(free.find_first_of("0123456789")));
  const std::string requests = Fill(GetParam().requests, {{"%B", std::to_string(volume.big.at(0))},
                                                          {"%F", std::to_string(volume.freeInode)}});
  const auto stat = ExtTest::Debugfs(dir, path, {"stat /a/small", "blocks /a"});
  volume.ea = std::stoull(stat.at(0).substr(stat.at(0).find("File ACL: ") + 10));
  volume.dirBlock = std::stoull(stat.at(1));
  std::istringstream lines(requests);
  for (std::string request; std::getline(lines, request);)
    Testing::Capture("debugfs -w -R " + Quote(request) + " " + Quote(path) + " 2>&1");
  for (const BytePatch& patch : GetParam().patches) {
    const unsigned long long block = patch.eaBlock ? volume.ea : volume.dirBlock;
    ASSERT_NE(block, 0u);
    auto data = Testing::ReadFile(path, block * 1024, 1024);
    std::size_t at = 0;
    if (patch.find != nullptr) {
      const std::string text(data.begin(), data.end());
      at = text.find(patch.find);
      ASSERT_NE(at, std::string::npos);
    }
    volume.found = block * 1024 + at;
    Testing::WriteFile(path, block * 1024 + at + patch.offset, patch.bytes);
  }
  int status = 0;
  Testing::Capture("e2fsck -fn " + Quote(path) + " 2>&1", &status);
  EXPECT_NE(status, 0) << "e2fsck accepts it";
  const Words words = GetParam().words(volume);
  auto disk = ExtTest::OpenDisk(path);
  try {
    auto p = ExtTest::Open(disk.get(), 4);
    p->ReadControlStructures(0, nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    const std::string text = ResizerTest::TextOf(e);
    // The code stays the one callers compare; the words name the object.
    EXPECT_EQ(e.GetCode(), GetParam().code) << text;
    EXPECT_EQ(e.GetNumber(words.kind.c_str()), words.number) << text;
    EXPECT_EQ(e.GetNumber("offset"), words.offset) << text;
    const std::string object =
        words.number == ~0ull ? words.kind + ": " : words.kind + " " + std::to_string(words.number) + ": ";
    if (words.inText) {
      EXPECT_NE(text.find(": " + object), std::string::npos) << text;
    }
  }
}

std::string DamageName(const ::testing::TestParamInfo<Damage>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Rows, ExtDamageTest, ::testing::ValuesIn(kDamages), DamageName);

// With dir_nlink a directory of one link is not counted (it has more
// subdirectories than a count can say); its parent's entry was already
// counted when it is met, and the counter is set, not shifted past its range.
TEST(ExtLinkCounts, ADirectoryOfOneLinkIsLeftUncounted) {
  Testing::TempDir dir;
  const std::string tree = MakeTree(dir);
  const std::string path = ExtTest::MakeImage(dir, "fs.img", 16, "-t ext4 -b 1024 -I 128 -d " +
                                              Quote(tree), "sif /a links_count 1");
  for (unsigned int mode : {0u, 1u}) {
    auto disk = ExtTest::OpenDisk(path);
    auto p = ExtTest::Open(disk.get(), 4);
    EXPECT_NO_THROW(p->ReadControlStructures(mode, nullptr)) << mode;
  }
}

TEST(ExtDamage, ABadSymbolicLinkOnlySetsItsFlag) {
  Testing::TempDir dir;
  const std::string tree = MakeTree(dir);
  const std::string path = ExtTest::MakeImage(dir, "fs.img", 16, "-t ext4 -b 1024 -d " + Quote(tree),
                                              "sif /link size 30");
  int status = 0;
  Testing::Capture("e2fsck -fn " + Quote(path) + " 2>&1", &status);
  EXPECT_NE(status, 0);
  auto disk = ExtTest::OpenDisk(path);
  auto p = ExtTest::Open(disk.get(), 4);
  p->ReadControlStructures(0, nullptr);
  EXPECT_EQ(p->Flags() & 0x10u, 0x10u);
}

// A lazily initialised volume of small groups: 40 files fill group 0 and
// spill into group 1, whose table was never zeroed past the slots handed out.
// Then the debugfs -w requests `commands` run on it, %N in them standing for
// the first never-used inode number of group 1.
std::string MakeLazyImage(const Testing::TempDir& dir, const std::string& name, std::string commands = "") {
  const std::string tree = dir.Join("lazy");
  Testing::RunShell("rm -rf " + Quote(tree) + " && mkdir -p " + Quote(tree + "/a") + " && for i in $(seq 1 40); do " +
                    "head -c 3000 /dev/urandom > " + Quote(tree + "/a") + "/f$i; done");
  const std::string path =
      ExtTest::MakeImage(dir, name, 24,
                         "-t ext4 -O ^metadata_csum,uninit_bg -b 1024 -N 96 -E lazy_itable_init=1,nodiscard -d " +
                             Quote(tree));
  const auto header = ExtTest::DumpHeader(path);
  const unsigned int inodeSize = std::stoul(header.at("Inode size"));
  const unsigned int perGroup = std::stoul(header.at("Inodes per group"));
  const auto group1 = ExtTest::DumpGroups(path).at(1);
  EXPECT_EQ(group1.flags.find("INODE_UNINIT"), std::string::npos) << group1.flags;
  EXPECT_EQ(group1.flags.find("ITABLE_ZEROED"), std::string::npos) << group1.flags;
  EXPECT_GT(group1.unusedInodes, 0u);
  EXPECT_LT(group1.unusedInodes, perGroup);
  const unsigned int used = perGroup - group1.unusedInodes;
  // What a disk used before may hold there: anything at all, link counts
  // and modes included.
  std::mt19937 random(7);
  std::vector<unsigned char> garbage(group1.unusedInodes * 1ull * inodeSize);
  for (unsigned char& b : garbage) b = static_cast<unsigned char>(random());
  Testing::WriteFile(path, group1.tableFirst * 1024 + used * 1ull * inodeSize, garbage);
  if (!commands.empty()) {
    const auto at = commands.find("%N");
    if (at != std::string::npos) commands.replace(at, 2, std::to_string(perGroup + used + 1));
    const std::string script = dir.Join(name + ".more.debugfs");
    ExtTest::WriteText(script, commands + "\n");
    Testing::Capture("debugfs -w -f " + Quote(script) + " " + Quote(path) + " 2>&1");
  }
  return path;
}

TEST(ExtLazyInodeTables, NeverUsedSlotsAreNotChecked) {
  Testing::TempDir dir;
  const std::string path = MakeLazyImage(dir, "fs.img");
  int status = -1;
  const std::string check = Testing::Capture("e2fsck -fn " + Quote(path) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << check;
  auto disk = ExtTest::OpenDisk(path);
  PartitionParameters saved;
  {
    auto p = ExtTest::Open(disk.get(), 4);
    ASSERT_NO_THROW(p->ReadControlStructures(0, nullptr));
    EXPECT_EQ(p->FreeInodeCount(), std::stoul(ExtTest::DumpHeader(path).at("Free inodes")));
    p->SaveInformation(saved);
  }
  // The pass that trusts an earlier one walks the same slots.
  auto p = ExtTest::Open(disk.get(), 4);
  EXPECT_NO_THROW(p->ReadControlStructures(0, &saved));
}

// What e2fsck refuses about the never-used slots is refused too: a slot
// marked in use there, or a count of them larger than the group.
TEST(ExtLazyInodeTables, InUseSlotsAmongTheNeverUsedAreRefused) {
  struct Row {
    const char* name;
    const char* commands;
    unsigned int code;
  };
  const Row rows[] = {
      {"marked_in_use", "seti <%N>", 0x70017},
      {"count_beyond_the_group", "set_bg 1 itable_unused 40\nset_bg 1 checksum calc", 0x70011},
      {"count_over_used_slots", "set_bg 1 itable_unused 31\nset_bg 1 checksum calc", 0x70017},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Testing::TempDir dir;
    const std::string path = MakeLazyImage(dir, "fs.img", row.commands);
    int status = 0;
    Testing::Capture("e2fsck -fn " + Quote(path) + " 2>&1", &status);
    EXPECT_NE(status, 0) << "e2fsck accepts it";
    auto disk = ExtTest::OpenDisk(path);
    auto p = ExtTest::Open(disk.get(), 4);
    try {
      p->ReadControlStructures(0, nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), row.code) << ResizerTest::TextOf(e);
    }
  }
}

}  // namespace

// --- The snapshot's bitmap ---

namespace ext_bitmap_test {

// A snapshot that hands over a frozen block bitmap, or fails.
class FrozenSnapshot : public resizer::SnapshotEmulation {
 public:
  FrozenSnapshot(const PartitionParameters& partition, std::set<unsigned long long> used)
      : SnapshotEmulation(partition), m_used(std::move(used)) {}
  bool CollectExt2BitmapSupported() const override { return true; }
  Common::Error CollectExt2Bitmap(const Ext2Parameters& request) override {
    ++m_calls;
    if (m_fail) return Common::Error(COMMON_LOCATION, 0x10200A, TEXT_RESERR_ReadError);
    for (unsigned long long b : m_used)
      if (b < request.blockCount) request.bitmap[b >> 3] |= static_cast<unsigned char>(1u << (b & 7));
    return Common::Error();
  }
  std::set<unsigned long long> m_used;
  bool m_fail = false;
  int m_calls = 0;
};

class ExtSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tree = MakeTree(m_dir);
    m_path = ExtTest::MakeImage(m_dir, "fs.img", 16, "-t ext4 -O ^metadata_csum,uninit_bg -b 1024 -d " + Quote(tree));
    m_disk = ExtTest::OpenDisk(m_path);
    PartitionParameters params;
    params.Disk = m_disk.get();
    params.Size = m_disk->GetMaxAbsSector() + 1;
    m_snapshot = std::make_unique<FrozenSnapshot>(params, DumpedUsed(m_path, 16384));
  }

  std::unique_ptr<resizer::Ext2fsProcessor> Open(Fdisk::SimpleDisk* disk) {
    auto p = ExtTest::Open(disk, 4);
    p->ReadControlStructures(0, nullptr);
    return p;
  }

  Testing::TempDir m_dir;
  std::string m_path;
  std::unique_ptr<Testing::FileDisk> m_disk;
  std::unique_ptr<FrozenSnapshot> m_snapshot;
};

TEST_F(ExtSnapshotTest, AFrozenBitmapEqualToTheDiskGivesTheRegularBitmap) {
  resizer::Bitmap regular, frozen;
  Open(m_disk.get())->GetBitmap(regular);
  Open(m_snapshot.get())->GetBitmapSnapshot(frozen);
  EXPECT_EQ(m_snapshot->m_calls, 1);
  EXPECT_EQ(SetOf(frozen), SetOf(regular));
}

TEST_F(ExtSnapshotTest, AMissingInodeTableBlockIsACorruptBitmap) {
  auto p = Open(m_snapshot.get());
  m_snapshot->m_used.erase(p->GroupInodeTableBegin(0) + 1);
  resizer::Bitmap out;
  EXPECT_THROW(p->GetBitmapSnapshot(out), resizer::CorruptBlockBitmap);
}

TEST_F(ExtSnapshotTest, AFailingModuleIsTheSnapshotErrorWithItsCause) {
  auto p = Open(m_snapshot.get());
  m_snapshot->m_fail = true;
  resizer::Bitmap out;
  try {
    p->GetBitmapSnapshot(out);
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70021u);
    EXPECT_EQ(ResizerTest::TextOf(e), "Unable to create volume snapshot");
    ASSERT_TRUE(e.GetSuberror().Failed());
    EXPECT_EQ(e.GetSuberror().GetCode(), 0x10200Au);
  }
}

TEST_F(ExtSnapshotTest, NeedsRecoveryFallsBackToTheRegularBitmap) {
  Testing::TempDir dir;
  const std::string path = ExtTest::MakeImage(dir, "j.img", 16, "-t ext3 -b 1024");
  ExtTest::WriteText(dir.Join("f"), std::string(1024, 'x'));
  ExtTest::WriteText(dir.Join("j.debugfs"), "jo\njw -b 3000 " + dir.Join("f") + "\njc\n");
  Testing::Capture("debugfs -w -f " + Quote(dir.Join("j.debugfs")) + " " + Quote(path) + " 2>&1");
  auto disk = ExtTest::OpenDisk(path);
  PartitionParameters params;
  params.Disk = disk.get();
  params.Size = disk->GetMaxAbsSector() + 1;
  FrozenSnapshot snapshot(params, {});
  auto p = ExtTest::Open(&snapshot, 5);
  p->ReadControlStructures(0, nullptr);
  resizer::Bitmap out;
  p->GetBitmapSnapshot(out);
  EXPECT_EQ(snapshot.m_calls, 0);
  EXPECT_TRUE(out.Get(p->GroupInodeTableBegin(0)));
}

// The list of inodes with unwritten extents is the processor's own copy.
TEST_F(ExtSnapshotTest, UninitialisedExtentsOfListedInodesLeaveTheBitmap) {
  Testing::Capture("debugfs -w -R 'fallocate /a/small 10 40' " + Quote(m_path) + " 2>&1");
  const auto answers = ExtTest::Debugfs(m_dir, m_path, {"stat /a/small", "blocks /a/small"});
  const unsigned long long n = std::stoull(answers.at(0).substr(answers.at(0).find("Inode: ") + 7));
  std::vector<unsigned long long> blocks;
  std::istringstream in(answers.at(1));
  for (unsigned long long v; in >> v;) blocks.push_back(v);
  ASSERT_GT(blocks.size(), 30u);
  auto disk = ExtTest::OpenDisk(m_path);
  auto p = Open(disk.get());
  {
    std::vector<unsigned long long> list = {0, n};
    p->SetInodesWithUninitData(list.data(), static_cast<unsigned int>(list.size()));
    list.assign(2, 99999999);  // the caller's array changes or goes away
  }
  resizer::Bitmap out;
  p->GetBitmap(out);
  unsigned int freed = 0;
  for (unsigned long long b : blocks)
    if (!out.Get(b)) ++freed;
  EXPECT_GE(freed, 30u);
  EXPECT_TRUE(out.Get(blocks.front()));
}

}  // namespace
