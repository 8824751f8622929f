// The hashed directory index: name hashes against debugfs dx_hash, lookups
// through indexes that e2fsck -fyD built (leaf blocks as htree_dump lists
// them), an insertion that drops the index, and damaged indexes that fall
// back to the linear search.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_directory.h"
#include "file/filesys/extfs/extfs_htree.h"
#include "testing/made_once.h"
#include "testing/shell_quote.h"
#include "tests/file/filesys/extfs/extfs_fixture.h"
#include "tests/file/filesys/extfs/extfs_walker.h"

namespace ExtfsDriverTest {
namespace extfs_htree_test {

// Name bytes debugfs takes on its command line unchanged.
std::string RandomName(std::mt19937& rng, unsigned int length) {
  static const std::string plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.,+=~";  // no leading "-": debugfs would take an option
  std::string s;
  while (s.size() < length) {
    const unsigned int pick = rng() % 8;
    if (pick == 0 && s.size() + 2 <= length) {
      s += static_cast<char>(0xC3);
      s += static_cast<char>(0x80 + rng() % 0x40);
    } else if (pick == 1) {
      s += static_cast<char>(0xA0 + rng() % 0x50);
    } else {
      s += plain[rng() % plain.size()];
    }
  }
  return s;
}

std::vector<std::uint32_t> SeedWords(const std::string& uuid) {
  std::string hex;
  for (char c : uuid)
    if (c != '-') hex += c;
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  std::vector<std::uint32_t> words(4);
  for (int i = 0; i < 4; ++i)
    words[i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 | static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
  return words;
}

TEST(ExtfsHash, LegacyHalfMD4AndTeaSignedAndUnsignedEqualDebugfs) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("vol.img");
  ASSERT_EQ(MakeVolume(image, 2, "mke2fs -t ext2 -b 1024"), "");
  std::mt19937 rng(105);
  std::vector<std::string> names;
  for (unsigned int n : {1u, 2u, 3u, 4u, 5u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 65u, 254u, 255u})
    names.push_back(RandomName(rng, n));
  while (names.size() < 10000) names.push_back(RandomName(rng, 1 + rng() % 255));
  for (const std::string seed : {"00000000-0000-0000-0000-000000000000", "53a1f425-2922-4949-b9e6-35b0d0a40145"}) {
    const std::vector<std::uint32_t> words = SeedWords(seed);
    for (const unsigned int version : {extfs::kHashLegacy, extfs::kHashHalfMD4, extfs::kHashTea,
                                       extfs::kHashLegacyUnsigned, extfs::kHashHalfMD4Unsigned,
                                       extfs::kHashTeaUnsigned}) {
      SCOPED_TRACE(std::string(seed) + " version " + std::to_string(version));
      std::string commands;
      for (const std::string& n : names)
        commands += "dx_hash -s " + std::string(seed) + " -h " + std::to_string(version) + " " + n + "\n";
      std::istringstream out(Debugfs(image, commands, false));
      std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
      for (std::string line; std::getline(out, line);) {
        if (line.rfind("Hash of ", 0) != 0) continue;
        const std::size_t at = line.rfind(" is 0x");
        unsigned int h = 0, m = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + at, " is 0x%x (minor 0x%x)", &h, &m), 2) << line;
        expected.emplace_back(h, m);
      }
      ASSERT_EQ(expected.size(), names.size());
      extfs::HashInfo info;
      info.version = version;
      info.seed = words.data();
      unsigned int wrong = 0;
      for (std::size_t i = 0; i < names.size(); ++i) {
        extfs::HashResult r;
        extfs::GetDirEntryHash(reinterpret_cast<const unsigned char*>(names[i].data()),
                               static_cast<unsigned int>(names[i].size()), info, r);
        if (r.hash != expected[i].first || r.minor != expected[i].second) {
          if (++wrong < 5) ADD_FAILURE() << names[i].size() << " bytes: " << std::hex << r.hash << " " << r.minor;
        }
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

TEST(ExtfsHash, TheVolumeDecidesSignedOrUnsignedAndTheRootTheFunction) {
  extfs::HashInfo info;
  info.version = 1;
  extfs::ChooseHashVersion(info, 2, 0x1);
  EXPECT_EQ(info.version, extfs::kHashTea);
  info.version = 1;
  extfs::ChooseHashVersion(info, 1, 0x2);
  EXPECT_EQ(info.version, extfs::kHashHalfMD4Unsigned);
  info.version = 4;
  extfs::ChooseHashVersion(info, 2, 0);
  EXPECT_EQ(info.version, extfs::kHashTeaUnsigned);
  auto code = [](unsigned int root, std::uint32_t flags) {
    extfs::HashInfo i;
    i.version = 1;
    try {
      extfs::ChooseHashVersion(i, root, flags);
    } catch (const Common::Error& e) {
      return e.GetCode();
    }
    return 0u;
  };
  EXPECT_EQ(code(0, 0x1), 0u);
  EXPECT_EQ(code(0, 0x2), 0u);
  info.version = 1;
  extfs::ChooseHashVersion(info, 0, 0x2);
  EXPECT_EQ(info.version, extfs::kHashLegacyUnsigned);
  EXPECT_EQ(code(3, 0x1), File::kCorrupted);
  // The hash that would equal the end marker moves below it.
  extfs::ext2_dx_entry entries[3] = {};
  entries[1].hash.set(100);
  entries[2].hash.set(201);
  std::vector<std::uint32_t> blocks;
  entries[0].block.set(1);
  entries[1].block.set(2);
  entries[2].block.set(3);
  EXPECT_EQ(extfs::FindDirEntryByHash(99, entries, 3), 0u);
  EXPECT_EQ(extfs::FindDirEntryByHash(100, entries, 3), 1u);
  EXPECT_EQ(extfs::FindDirEntryByHash(0xFFFFFFFC, entries, 3), 2u);
  ASSERT_TRUE(extfs::GetEntriesByHash(200, entries, 3, blocks));
  EXPECT_EQ(blocks, (std::vector<std::uint32_t>{2, 3}));
}

// The leaf block of every name, as htree_dump lists them.
std::map<std::string, unsigned int> HtreeLeaves(const std::string& image, const std::string& path,
                                                 std::string& header) {
  std::istringstream out(Debugfs(image, "htree_dump " + path + "\n", false));
  std::map<std::string, unsigned int> leaves;
  unsigned int block = 0;
  for (std::string line; std::getline(out, line);) {
    if (line.find("Indirect levels:") != std::string::npos || line.find("Hash Version:") != std::string::npos)
      header += line.substr(line.find_first_not_of(" \t")) + "\n";
    if (line.rfind("Reading directory block ", 0) == 0) {
      block = static_cast<unsigned int>(std::stoul(line.substr(24)));
      continue;
    }
    // "ino 0xhash-minor (len) name   ino 0x... (len) name"
    std::istringstream words(line);
    std::string ino, hash, len, name;
    while (words >> ino >> hash >> len >> name) {
      if (hash.rfind("0x", 0) != 0 || len.front() != '(') break;
      leaves[name] = block;
    }
  }
  return leaves;
}

std::string BigSource(const std::string& root, unsigned int count) {
  const std::string big = root + "/big";
  if (Testing::RunShell("mkdir -p '" + big + "'") != 0) return "mkdir failed";
  for (unsigned int i = 0; i < count; ++i) {
    const std::string name = (i % 10 == 3 ? std::string("\xC3\xA9-") : std::string("f-")) + std::to_string(i);
    std::ofstream f(big + "/" + name);
    if (!f) return "cannot create " + name;
  }
  return "";
}

std::string BigName(unsigned int i) {
  return (i % 10 == 3 ? std::string("\xC3\xA9-") : std::string("f-")) + std::to_string(i);
}

// A long name: 16 to 200 bytes, so that the names added through the driver
// fill and split leaves quickly.
std::string LongName(unsigned int i) {
  static const std::string filler = "abcdefghijklmnopqrstuvwxyz0123456789_ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string name = BigName(i) + "-";
  const std::size_t length = 16 + (i * 37) % 185;
  for (std::size_t k = i % filler.size(); name.size() < length; ++k) name += filler[k % filler.size()];
  return name;
}

std::string LongSource(const std::string& root, unsigned int count) {
  const std::string big = root + "/big";
  if (Testing::RunShell("mkdir -p '" + big + "'") != 0) return "mkdir failed";
  for (unsigned int i = 0; i < count; ++i) {
    std::ofstream f(big + "/" + LongName(i));
    if (!f) return "cannot create " + LongName(i);
  }
  return "";
}

struct IndexVariant {
  const char* name;
  unsigned int blockSize;
  const char* hash;  // def_hash_version
  unsigned int flags;  // 1 signed, 2 unsigned
  unsigned int levels;
  bool csum = false;  // the distribution's defaults: metadata_csum, so tails
};

class ExtfsIndexTest : public ::testing::TestWithParam<IndexVariant> {};

// Hundreds of leaf blocks at 1 KiB (an index of two levels) and at 4 KiB
// (one level).
constexpr unsigned int kBigCount = 50000;
// Names added through the driver: enough to split tens of leaves.
constexpr unsigned int kInserted = 1500;

// One name in ten has a byte above 0x7F, where signed and unsigned hashes
// part.
std::string InsertedName(unsigned int i) { return "new-" + LongName(i * 7 + 3); }

FileSystemDriver::ustring FromUtf8(const std::string& s) { return Common::Utf8ToWString(s); }

// The volume whose /big holds the kBigCount names at `blockSize`, made once
// per build folder (the two hashes of one block size start from the same
// volume) and copied sparsely to `image`; "" or what failed. The kernel
// links the names through a loop device, in seconds: mke2fs -d links each
// with a scan of the whole directory, minutes for these 50,000.
std::string CopyOfBigVolume(unsigned int blockSize, bool csum, const std::string& image) {
  const std::string mkfs =
      std::string(csum ? "mke2fs -t ext4" : "mke2fs -t ext4 -O ^metadata_csum") + " -N 60000 -b " + std::to_string(blockSize);
  std::string recipe = mkfs + " kernel " + std::to_string(kBigCount);
  for (unsigned int i = 0; i < kBigCount; i += 997) recipe.append("/").append(BigName(i));
  std::string failed;
  const std::string made = Testing::MadeOnce("extfs-index-" + std::to_string(blockSize) + (csum ? "-csum" : ""), recipe, [&](const std::string& folder) {
    const std::string volume = folder + "/vol.img", mnt = folder + "/mnt";
    failed = MakeVolume(volume, 64, mkfs);
    if (!failed.empty()) return false;
    // Mounted in a mount namespace of its own: a namespace another test
    // makes meanwhile would otherwise keep a copy of the mount, and the
    // loop device with it, long after the umount here.
    const std::string names = "seq 0 " + std::to_string(kBigCount - 1) +
                              " | awk '{ print ($1 % 10 == 3 ? \"\\303\\251-\" : \"f-\") $1 }'";
    const std::string script = "set -e; node=$(losetup -f --show '" + volume + "'); trap 'losetup -d $node' EXIT; mkdir -p '" +
                               mnt + "'; mount $node '" + mnt + "'; mkdir '" + mnt + "/big'; (cd '" + mnt + "/big' && " + names +
                               " | xargs touch --); umount '" + mnt + "'";
    if (Testing::RunShell("unshare -m --propagation private sh -c " + Testing::Quote(script)) != 0) {
      failed = "the names could not be linked through a loop device";
      return false;
    }
    // The device's last writes reach the file only once it is detached,
    // which the kernel finishes after losetup returns.
    if (Testing::RunShell("for i in $(seq 300); do losetup -j '" + volume + "' | grep -q . || exit 0; sleep 0.1; done; exit 1") != 0)
      failed = "the loop device stayed";
    // Kept only whole: every name linked and the volume clean.
    if (failed.empty() && Fsck(volume) != "") failed = "e2fsck: " + Fsck(volume);
    if (failed.empty() && Testing::RunShell("test \"$(debugfs -R 'ls /big' '" + volume + "' 2>/dev/null | grep -c -- '-" +
                                            std::to_string(kBigCount - 1) + "\\b')\" = 1") != 0)
      failed = "not every name was linked";
    return failed.empty();
  });
  if (made.empty()) return failed.empty() ? "the volume could not be made" : failed;
  return Testing::RunShell("cp --sparse=always '" + made + "/vol.img' '" + image + "'") == 0 ? "" : "cp failed";
}

TEST_P(ExtfsIndexTest, EveryNameIsFoundThroughTheIndexInItsLeafBlock) {
  ASSERT_EQ(MissingTools(), "");
  const IndexVariant& v = GetParam();
  Testing::TempDir dir;
  const std::string image = dir.Join("vol.img");
  ASSERT_EQ(CopyOfBigVolume(v.blockSize, v.csum, image), "");
  Debugfs(image, "ssv def_hash_version " + std::string(v.hash) + "\nssv flags " + std::to_string(v.flags) + "\n");
  ASSERT_EQ(Testing::RunShell("e2fsck -fyD '" + image + "' >/dev/null 2>&1; test $? -le 1"), 0);
  ASSERT_EQ(Fsck(image), "");
  std::string header;
  const std::map<std::string, unsigned int> leaves = HtreeLeaves(image, "/big", header);
  ASSERT_NE(header.find("Indirect levels: " + std::to_string(v.levels)), std::string::npos) << header;
  ASSERT_EQ(leaves.size(), kBigCount) << header;

  Mount m(image);
  ASSERT_NE(m.get(), nullptr);
  auto* big = dynamic_cast<extfs::ExtfsDirectory*>(m->GetDirectoryObject(DirectoryId(*m, "/big")));
  ASSERT_NE(big, nullptr);
  unsigned int missing = 0, misplaced = 0;
  for (unsigned int i = 0; i < kBigCount; ++i) {
    const std::string name = BigName(i);
    const extfs::ext2_dir_entry_2* e = nullptr;
    unsigned int offset = 0;
    if (!big->LookupInDXTree(name, e, offset)) {
      if (++missing < 5) ADD_FAILURE() << "not found: " << name;
      continue;
    }
    const auto it = leaves.find(name);
    if (it == leaves.end() || it->second != offset / v.blockSize) ++misplaced;
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(misplaced, 0u);
  for (unsigned int i = 0; i < 1000; ++i) {
    const extfs::ext2_dir_entry_2* e = nullptr;
    unsigned int offset = 0;
    EXPECT_FALSE(big->LookupInDXTree("absent-" + std::to_string(i), e, offset));
    EXPECT_FALSE(big->LookupInDXTree(BigName(i) + "x", e, offset));
  }
  // Insertions keep the index: each name goes into the leaf its hash
  // names, full leaves split (and, at 1 KiB, full nodes too), and e2fsck,
  // htree_dump and the driver's indexed search agree on every name.
  for (unsigned int i = 0; i < kInserted; ++i) {
    std::unique_ptr<FileSystemDriver::FileObject> f(big->Create(FromUtf8(InsertedName(i))));
    ASSERT_NE(f, nullptr) << InsertedName(i);
  }
  {
    std::unique_ptr<FileSystemDriver::FileObject> f(big->Create(Wide("inserted")));
  }
  // A name already there is refused through the index alone, in a leaf
  // the volume came with, in one the inserts split and for the last name.
  for (const std::string& taken : {BigName(4242), InsertedName(kInserted / 2), std::string("inserted")}) {
    unsigned int code = 0;
    try {
      big->CreateDir(FromUtf8(taken));
    } catch (const Common::Error& e) {
      code = e.GetCode();
    }
    EXPECT_EQ(code, File::kAlreadyExist) << taken;
  }
  m->Flush();
  EXPECT_EQ(Fsck(image), "");
  EXPECT_NE(big->DirInode()->GetFlags() & 0x1000, 0u) << "the index is kept";
  std::string after;
  const std::map<std::string, unsigned int> grown = HtreeLeaves(image, "/big", after);
  EXPECT_EQ(grown.size(), kBigCount + kInserted + 1) << after;
  EXPECT_NE(after.find("Indirect levels: " + std::to_string(v.levels)), std::string::npos) << after;
  unsigned int lost = 0, elsewhere = 0;
  const auto check = [&](const std::string& name) {
    const extfs::ext2_dir_entry_2* e = nullptr;
    unsigned int offset = 0;
    if (!big->LookupInDXTree(name, e, offset)) {
      if (++lost < 5) ADD_FAILURE() << "not found through the index: " << name;
      return;
    }
    const auto it = grown.find(name);
    if (it == grown.end() || it->second != offset / v.blockSize) ++elsewhere;
  };
  for (unsigned int i = 0; i < kInserted; ++i) check(InsertedName(i));
  for (unsigned int i = 0; i < kBigCount; i += 7) check(BigName(i));
  check("inserted");
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(elsewhere, 0u);
  for (unsigned int i = 0; i < kBigCount; i += 997) {
    const extfs::ext2_dir_entry_2* e = nullptr;
    unsigned int offset = 0;
    EXPECT_TRUE(big->Lookup(BigName(i), e, offset)) << BigName(i);
  }
  EXPECT_NE(Debugfs(image, "ls /big\n", false).find("inserted"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Indexes, ExtfsIndexTest,
                         ::testing::Values(IndexVariant{"half_md4_signed_4k", 4096, "half_md4", 1, 0},
                                           IndexVariant{"half_md4_unsigned_1k", 1024, "half_md4", 2, 1},
                                           IndexVariant{"tea_signed_1k", 1024, "tea", 1, 1},
                                           IndexVariant{"tea_unsigned_4k", 4096, "tea", 2, 0},
                                           IndexVariant{"legacy_signed_1k", 1024, "legacy", 1, 1},
                                           IndexVariant{"legacy_unsigned_4k", 4096, "legacy", 2, 0},
                                           IndexVariant{"legacy_unsigned_1k_csum", 1024, "legacy", 2, 1, true},
                                           IndexVariant{"half_md4_signed_1k_csum", 1024, "half_md4", 1, 1, true},
                                           IndexVariant{"tea_unsigned_4k_csum", 4096, "tea", 2, 0, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A small indexed directory (the root alone, a few leaves) that insertions
// through the driver fill past what the root can name: the root's entries
// move into a node under it, and that node, once full, splits beside
// another; e2fsck and htree_dump accept each state, and the two-level
// index finds every name in its leaf.
// The features beyond -t ext4: the older format, and the distribution's
// defaults (metadata_csum: every table keeps a tail, one entry fewer).
class ExtfsIndexGrowth : public ::testing::TestWithParam<const char*> {};

TEST_P(ExtfsIndexGrowth, ARootOnlyIndexGrowsALevelAndSplitsItsNodes) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(LongSource(src, 60), "");
  const std::string image = dir.Join("vol.img");
  ASSERT_EQ(MakeVolume(image, 64, "mke2fs -t ext4 " + std::string(GetParam()) + " -N 8000 -b 1024 -d '" + src + "'"), "");
  ASSERT_EQ(Testing::RunShell("e2fsck -fyD '" + image + "' >/dev/null 2>&1; test $? -le 1"), 0);
  std::string header;
  ASSERT_NE((HtreeLeaves(image, "/big", header), header).find("Indirect levels: 0"), std::string::npos) << header;
  std::vector<std::string> names;
  for (unsigned int i = 0; i < 60; ++i) names.push_back(LongName(i));
  struct Step {
    unsigned int upTo;      // names inserted so far
    const char* levels;     // as htree_dump shows them
  };
  // 1,000 names of about 110 bytes fill about 170 leaves: more than the
  // root's 124 entries (123 with checksums), fewer than two nodes of 127
  // (126) hold.
  const Step steps[] = {{1000, "Indirect levels: 1"}, {2500, "Indirect levels: 1"}};
  unsigned int inserted = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.upTo);
    {
      Mount m(image);
      ASSERT_NE(m.get(), nullptr);
      auto* big = dynamic_cast<extfs::ExtfsDirectory*>(m->GetDirectoryObject(DirectoryId(*m, "/big")));
      ASSERT_NE(big, nullptr);
      for (; inserted < step.upTo; ++inserted) {
        names.push_back(InsertedName(inserted));
        std::unique_ptr<FileSystemDriver::FileObject> f(big->Create(FromUtf8(names.back())));
        ASSERT_NE(f, nullptr);
      }
      EXPECT_NE(big->DirInode()->GetFlags() & 0x1000, 0u);
      unsigned int lost = 0;
      for (const std::string& name : names) {
        const extfs::ext2_dir_entry_2* e = nullptr;
        unsigned int offset = 0;
        if (!big->LookupInDXTree(name, e, offset) && ++lost < 5) ADD_FAILURE() << name;
      }
      EXPECT_EQ(lost, 0u);
      m->Flush();
    }
    EXPECT_EQ(Fsck(image), "");
    std::string levels;
    const std::map<std::string, unsigned int> leaves = HtreeLeaves(image, "/big", levels);
    EXPECT_NE(levels.find(step.levels), std::string::npos) << levels;
    EXPECT_EQ(leaves.size(), names.size());
  }
  // Nodes split: the root names more than one.
  const std::string dump = Debugfs(image, "htree_dump /big\n", false);
  const std::size_t count = dump.find("Number of entries (count): ");
  ASSERT_NE(count, std::string::npos) << dump.substr(0, 2000);
  EXPECT_GE(std::stoul(dump.substr(count + 27)), 2u) << dump.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Features, ExtfsIndexGrowth, ::testing::Values("-O ^metadata_csum", ""),
                         [](const auto& p) { return std::string(p.param[0] == 0 ? "defaults" : "no_csum"); });

// A folder at the index's depth limit: at 1K blocks, 255-byte names (links
// to one file, so that no inode is needed) fill the root and every node of
// a two-level index. The next name drops the index and the folder grows on
// as a linear one; under metadata_csum its root and node blocks then need
// the leaf tail a linear folder's blocks end with, or e2fsck calls the
// folder corrupted. The checker and the kernel find every name.
class ExtfsIndexLimit : public ::testing::TestWithParam<const char*> {};

TEST_P(ExtfsIndexLimit, AFolderPastTwoFullLevelsGrowsOnLinearlyAndStaysClean) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("vol.img");
  ASSERT_EQ(MakeVolume(image, 48, "mke2fs -F -t ext4 -b 1024 -N 1024 " + std::string(GetParam())), "");
  const auto name = [](unsigned int i) {
    std::string n = std::to_string(i) + "-";
    n.resize(255, 'n');
    return n;
  };
  unsigned int made = 0;
  unsigned int linear = 0;  // names made once the index was gone
  {
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    extfs::ExtfsDriver& d = *m;
    d.GetDirectoryObject(DirectoryId(d, "/"))->CreateDir(Wide("g"));
    std::unique_ptr<FileSystemDriver::FileObject>(d.GetDirectoryObject(DirectoryId(d, "/"))->Create(Wide("f")));
    auto* g = dynamic_cast<extfs::ExtfsDirectory*>(d.GetDirectoryObject(DirectoryId(d, "/g")));
    ASSERT_NE(g, nullptr);
    FileSystemDriver::DirectoryObject* root = d.GetDirectoryObject(DirectoryId(d, "/"));
    bool indexed = false;
    for (; made < 40000 && linear < 40; ++made) {
      g->CreateHardLink(Wide(name(made)), root, Wide("f"));
      const bool now = (g->DirInode()->GetFlags() & 0x1000) != 0;
      ASSERT_FALSE(indexed && now && made > 30000) << "the index never filled";
      if (linear != 0 || (indexed && !now)) ++linear;
      indexed = indexed || now;
    }
    ASSERT_NE(linear, 0u) << made;
    d.Flush();
  }
  EXPECT_EQ(Fsck(image), "");
  EXPECT_NE(Debugfs(image, "stat /f\n", false).find("Links: " + std::to_string(made + 1) + " "), std::string::npos);
  // The kernel finds the first, a middle and the last name, and lists all.
  const std::string mnt = dir.Join("m");
  const std::string script = "set -e; mkdir -p " + Testing::Quote(mnt) + "; mount -o ro,loop,noload " +
                             Testing::Quote(image) + " " + Testing::Quote(mnt) + "; trap 'cd /; umount " +
                             Testing::Quote(mnt) + "' EXIT; cd " + Testing::Quote(mnt) + "/g; stat -c %i " +
                             Testing::Quote(name(0)) + " " + Testing::Quote(name(made / 2)) + " " +
                             Testing::Quote(name(made - 1)) + " >/dev/null; ls -f | grep -vc '^\\.\\.\\?$' > " +
                             Testing::Quote(dir.Join("count"));
  ASSERT_EQ(Testing::RunShell("unshare -m --propagation private sh -c " + Testing::Quote(script)), 0);
  EXPECT_EQ(std::stoul(Testing::ReadWholeFile(dir.Join("count"))), made);
}

INSTANTIATE_TEST_SUITE_P(Features, ExtfsIndexLimit, ::testing::Values("", "-O ^metadata_csum"),
                         [](const auto& p) { return std::string(p.param[0] == 0 ? "defaults" : "no_csum"); });

// Linear directories that grow past one block, one made by debugfs and one
// by the driver, become indexed ones with the volume's default hash, as
// the kernel makes them: e2fsck accepts the index (and rebuilding it finds
// nothing to mend), htree_dump lists every name in the leaf the driver's
// search reaches it in, and the kernel finds every name by lookup and by
// listing.
struct GrowVariant {
  const char* name;
  unsigned int blockSize;
  const char* hash;    // def_hash_version
  unsigned int flags;  // 1 signed, 2 unsigned, 0 neither
  bool csum;
  unsigned int levels;  // of the debugfs directory once filled
};

class ExtfsLinearGrowth : public ::testing::TestWithParam<GrowVariant> {};

TEST_P(ExtfsLinearGrowth, AFullLinearBlockBecomesAnIndexOfTheVolumesHash) {
  ASSERT_EQ(MissingTools(), "");
  const GrowVariant& v = GetParam();
  Testing::TempDir dir;
  const std::string image = dir.Join("vol.img");
  ASSERT_EQ(MakeVolume(image, 32, std::string("mke2fs -t ext4 -N 4000 -b ") + std::to_string(v.blockSize) +
                                      (v.csum ? "" : " -O ^metadata_csum")), "");
  Debugfs(image, "ssv def_hash_version " + std::string(v.hash) + "\nssv flags " + std::to_string(v.flags) + "\nmkdir d\n");
  ASSERT_EQ(Fsck(image), "");
  // Long names fill leaves quickly: at 1 KiB the root's entries run out
  // and a level of nodes comes in.
  std::vector<std::string> inD, inMade;
  {
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    auto* d = dynamic_cast<extfs::ExtfsDirectory*>(m->GetDirectoryObject(DirectoryId(*m, "/d")));
    ASSERT_NE(d, nullptr);
    // Entries retired while the directory is one block are left behind.
    for (unsigned int i = 0; i < 6; ++i) std::unique_ptr<FileSystemDriver::FileObject>(d->Create(FromUtf8(LongName(i))));
    d->Remove(FromUtf8(LongName(1)));
    d->Remove(FromUtf8(LongName(3)));
    for (unsigned int i : {0u, 2u, 4u, 5u}) inD.push_back(LongName(i));
    for (unsigned int i = 6; i < 1200; ++i) {
      inD.push_back(LongName(i));
      std::unique_ptr<FileSystemDriver::FileObject> f(d->Create(FromUtf8(inD.back())));
      ASSERT_NE(f, nullptr);
    }
    EXPECT_NE(d->DirInode()->GetFlags() & 0x1000, 0u);
    m->GetDirectoryObject(0)->CreateDir(Wide("made"));
    auto* made = dynamic_cast<extfs::ExtfsDirectory*>(m->GetDirectoryObject(DirectoryId(*m, "/made")));
    ASSERT_NE(made, nullptr);
    for (unsigned int i = 0; i < 300; ++i) {
      inMade.push_back(InsertedName(i));
      made->CreateDir(FromUtf8(inMade.back()));
    }
    EXPECT_NE(made->DirInode()->GetFlags() & 0x1000, 0u);
    for (const auto& [folder, names] : {std::pair{d, &inD}, std::pair{made, &inMade}}) {
      unsigned int lost = 0;
      for (const std::string& name : *names) {
        const extfs::ext2_dir_entry_2* e = nullptr;
        unsigned int offset = 0;
        if (!folder->LookupInDXTree(name, e, offset) && ++lost < 5) ADD_FAILURE() << name;
      }
      EXPECT_EQ(lost, 0u);
      const extfs::ext2_dir_entry_2* e = nullptr;
      unsigned int offset = 0;
      EXPECT_FALSE(folder->LookupInDXTree(LongName(1), e, offset));
    }
    m->Flush();
  }
  EXPECT_EQ(Fsck(image), "");
  // A volume that named neither kind of name bytes is marked with the kind
  // the index was written with: a kernel of unsigned characters would read
  // it with the other.
  if (v.flags == 0) {
    EXPECT_EQ(Testing::Capture("dumpe2fs -h " + Testing::Quote(image) + " 2>/dev/null | grep '^Filesystem flags:' | tr -s ' '"),
              "Filesystem flags: signed_directory_hash \n");
  }
  for (const auto& [path, names] : {std::pair{std::string("/d"), &inD}, std::pair{std::string("/made"), &inMade}}) {
    SCOPED_TRACE(path);
    std::string header;
    const std::map<std::string, unsigned int> leaves = HtreeLeaves(image, path, header);
    EXPECT_NE(header.find(std::string("Hash Version: ") + (v.hash == std::string("half_md4") ? "1" : v.hash == std::string("tea") ? "2" : "0")),
              std::string::npos) << header;
    if (path == "/d") {
      EXPECT_NE(header.find("Indirect levels: " + std::to_string(v.levels)), std::string::npos) << header;
    }
    EXPECT_EQ(leaves.size(), names->size()) << header;
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    auto* folder = dynamic_cast<extfs::ExtfsDirectory*>(m->GetDirectoryObject(DirectoryId(*m, path)));
    ASSERT_NE(folder, nullptr);
    unsigned int elsewhere = 0;
    for (const std::string& name : *names) {
      const extfs::ext2_dir_entry_2* e = nullptr;
      unsigned int offset = 0;
      const auto it = leaves.find(name);
      if (!folder->LookupInDXTree(name, e, offset) || it == leaves.end() || it->second != offset / v.blockSize) ++elsewhere;
    }
    EXPECT_EQ(elsewhere, 0u);
  }
  // The kernel reaches each name through its own lookup, and lists them all.
  {
    std::ofstream list(dir.Join("names"));
    for (const std::string& n : inD) list << "d/" << n << "\n";
    for (const std::string& n : inMade) list << "made/" << n << "\n";
  }
  const std::string mnt = dir.Join("m");
  const std::string script = "set -e; mkdir -p " + Testing::Quote(mnt) + "; mount -o ro,loop,noload " + Testing::Quote(image) + " " +
                             Testing::Quote(mnt) + "; trap 'cd /; umount " + Testing::Quote(mnt) + "' EXIT; cd " + Testing::Quote(mnt) +
                             "; xargs -d '\\n' -a " + Testing::Quote(dir.Join("names")) + " stat -c %i >/dev/null; " +
                             "{ ls -f d | sed 's|^|d/|'; ls -f made | sed 's|^|made/|'; } | grep -v '/\\.\\.\\?$' | LC_ALL=C sort > " +
                             Testing::Quote(dir.Join("listed"));
  ASSERT_EQ(Testing::RunShell("unshare -m --propagation private sh -c " + Testing::Quote(script)), 0);
  EXPECT_EQ(Testing::RunShell("LC_ALL=C sort " + Testing::Quote(dir.Join("names")) + " | cmp - " + Testing::Quote(dir.Join("listed"))), 0);
  // A rebuild of every index finds no fault to mend (a directory's extent
  // tree that its packed blocks no longer need is no fault of the index).
  int status = 0;
  const std::string rebuilt = Testing::Capture("e2fsck -fyD " + Testing::Quote(image) +
                                                   " 2>&1 | grep -Ev '^(Pass [0-9A-Z]+:|e2fsck |$)|FILE SYSTEM WAS MODIFIED|files \\(.*blocks$|extent tree \\(at level [0-9]+\\) could be narrower'",
                                               &status);
  EXPECT_EQ(rebuilt, "");
  EXPECT_EQ(Fsck(image), "");
}

INSTANTIATE_TEST_SUITE_P(Hashes, ExtfsLinearGrowth,
                         ::testing::Values(GrowVariant{"legacy_signed_1k", 1024, "legacy", 1, false, 1},
                                           GrowVariant{"half_md4_unflagged_1k", 1024, "half_md4", 0, false, 1},
                                           GrowVariant{"half_md4_unsigned_1k_csum", 1024, "half_md4", 2, true, 1},
                                           GrowVariant{"tea_signed_2k_csum", 2048, "tea", 1, true, 0},
                                           GrowVariant{"half_md4_signed_4k_csum", 4096, "half_md4", 1, true, 0},
                                           GrowVariant{"tea_unsigned_4k", 4096, "tea", 2, false, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

// Without dir_index the volume keeps no index: a folder stays linear as it
// grows, and e2fsck and the kernel read every name in it.
TEST(ExtfsNoDirIndex, AVolumeWithoutDirIndexKeepsItsFoldersLinear) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("vol.img");
  ASSERT_EQ(MakeVolume(image, 8, "mke2fs -t ext4 -O ^dir_index -b 1024"), "");
  Debugfs(image, "mkdir d\n");
  {
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    auto* d = dynamic_cast<extfs::ExtfsDirectory*>(m->GetDirectoryObject(DirectoryId(*m, "/d")));
    ASSERT_NE(d, nullptr);
    for (unsigned int i = 0; i < 100; ++i) std::unique_ptr<FileSystemDriver::FileObject>(d->Create(FromUtf8(LongName(i))));
    EXPECT_EQ(d->DirInode()->GetFlags() & 0x1000, 0u);
    EXPECT_GT(d->DirInode()->Size(), 1024);
    m->Flush();
  }
  EXPECT_EQ(Fsck(image), "");
  // debugfs shows the names it can print as they are (one in ten has a
  // byte past ASCII); the driver, mounted again, finds all.
  const std::string listed = Debugfs(image, "ls /d\n", false);
  for (unsigned int i = 0; i < 100; ++i)
    if (i % 10 != 3) {
      EXPECT_NE(listed.find(LongName(i)), std::string::npos) << LongName(i);
    }
  Mount m(image);
  ASSERT_NE(m.get(), nullptr);
  auto* d = dynamic_cast<extfs::ExtfsDirectory*>(m->GetDirectoryObject(DirectoryId(*m, "/d")));
  ASSERT_NE(d, nullptr);
  for (unsigned int i = 0; i < 100; ++i) {
    const extfs::ext2_dir_entry_2* e = nullptr;
    unsigned int offset = 0;
    EXPECT_TRUE(d->Lookup(LongName(i), e, offset)) << LongName(i);
  }
}

void Poke(const std::string& image, unsigned long long at, const void* bytes, std::size_t n) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
}

TEST(ExtfsIndexDamage, DamagedIndexesFallBackToTheLinearSearchAndNeverHang) {
  ASSERT_EQ(MissingTools(), "");
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  constexpr unsigned int kCount = 3000;
  ASSERT_EQ(BigSource(src, kCount), "");
  const std::string clean = dir.Join("clean.img");
  ASSERT_EQ(MakeVolume(clean, 16, "mke2fs -t ext4 -b 1024 -O ^metadata_csum -d '" + src + "'"), "");
  ASSERT_EQ(Testing::RunShell("e2fsck -fyD '" + clean + "' >/dev/null 2>&1; test $? -le 1"), 0);
  std::string bmap = Debugfs(clean, "bmap /big 0\n", false);
  bmap = bmap.substr(bmap.find('\n') + 1);
  const unsigned long long root = std::stoull(bmap) * 1024;
  struct Case {
    const char* what;
    unsigned int at;
    std::vector<unsigned char> bytes;
    bool everyName;  // every indexed search meets the damage
    bool rootByte;   // and the damage names the root block's byte
  };
  const std::vector<Case> cases = {
      {"limit not of the block", 32, {0x10, 0x00}, true, true},
      {"count 0", 34, {0x00, 0x00}, true, true},
      {"count above the limit", 34, {0xFF, 0x00}, true, true},
      {"indirect levels 2", 30, {2}, true, false},
      {"hash version 3", 28, {3}, true, true},
      {"a leaf block past the directory", 36, {0x00, 0x00, 0x10, 0x00}, false, false},
      {"the root names itself as a leaf", 36, {0x00, 0x00, 0x00, 0x00}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.Join("damaged.img");
    ASSERT_EQ(Testing::RunShell("cp '" + clean + "' '" + image + "'"), 0);
    Poke(image, root + c.at, c.bytes.data(), c.bytes.size());
    Mount m(image);
    ASSERT_NE(m.get(), nullptr);
    auto* big = dynamic_cast<extfs::ExtfsDirectory*>(m->GetDirectoryObject(DirectoryId(*m, "/big")));
    ASSERT_NE(big, nullptr);
    unsigned int missing = 0;
    for (unsigned int i = 0; i < kCount; ++i) {
      const extfs::ext2_dir_entry_2* e = nullptr;
      unsigned int offset = 0;
      if (!big->Lookup(BigName(i), e, offset)) ++missing;
    }
    EXPECT_EQ(missing, 0u);
    const extfs::ext2_dir_entry_2* e = nullptr;
    unsigned int offset = 0;
    EXPECT_FALSE(big->Lookup("absent", e, offset));
    bool threw = false;
    Common::Error met;
    try {
      big->LookupInDXTree(BigName(5), e, offset);
    } catch (const Common::Error& err) {
      threw = err.GetCode() == File::kCorrupted || err.GetCode() == File::kUnsupported;
      met = err;
    }
    if (c.everyName) {
      EXPECT_TRUE(threw);
    }
    if (c.rootByte) {
      const std::string text = Common::WStringToUtf8(met.GetText());
      EXPECT_EQ(met.GetCode(), File::kCorrupted) << text;
      EXPECT_NE(text.find("hashed directory root"), std::string::npos) << text;
      EXPECT_EQ(met.GetNumber("offset"), root) << text;
    }
  }
}

}  // namespace
}  // namespace ExtfsDriverTest
