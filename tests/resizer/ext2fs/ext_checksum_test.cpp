// The metadata_csum codec against what mke2fs and debugfs wrote: each seal,
// applied to a structure as e2fsprogs left it, gives back the same bytes
// (superblock, descriptors with their bitmap CRCs, inodes, an extent-tree
// block, directory leaves and htree nodes, an attribute block), with the
// seed from the UUID and from s_checksum_seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/fs_formats/ext_layout.h"
#include "tests/resizer/ext2fs/ext_fixture.h"

namespace ext_checksum_test {

using ExtTest::Quote;

std::vector<unsigned char> Block(const std::string& path, unsigned long long block, unsigned int size) {
  return Testing::ReadFile(path, static_cast<std::size_t>(block * size), size);
}

// The lines debugfs answers one request with.
std::vector<std::string> Lines(const Testing::TempDir& dir, const std::string& path, const std::string& request) {
  const std::vector<std::string> answers = ExtTest::Debugfs(dir, path, {request});
  std::vector<std::string> lines;
  if (answers.empty()) return lines;
  std::istringstream in(answers[0]);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The numbers of a request's answer, in order.
std::vector<unsigned long long> Numbers(const Testing::TempDir& dir, const std::string& path,
                                        const std::string& request) {
  std::vector<unsigned long long> out;
  for (const std::string& line : Lines(dir, path, request)) {
    std::istringstream in(line);
    unsigned long long n = 0;
    while (in >> n) out.push_back(n);
  }
  return out;
}

class ExtChecksum : public ::testing::TestWithParam<const char*> {};

TEST_P(ExtChecksum, SealsGiveBackWhatE2fsprogsWrote) {
  Testing::TempDir dir;
  const std::string tree = dir.Join("tree");
  Testing::RunShell("mkdir -p " + Quote(tree + "/many") + " && cd " + Quote(tree) +
                    " && head -c 600000 /dev/urandom > frag && echo hi > top"
                    " && for i in $(seq 1 300); do echo $i > many/a-long-name-for-an-indexed-directory-$i; done");
  const std::string value = dir.Join("value.bin");
  Testing::RunShell("head -c 300 /dev/zero | tr '\\0' v > " + Quote(value));
  std::string commands = "ea_set -f " + value + " /top user.k\n";
  for (unsigned int b = 1; b < 580; b += 2) commands += "punch frag " + std::to_string(b) + " " + std::to_string(b) + "\n";
  const std::string path =
      ExtTest::MakeImage(dir, "fs.img", 16, std::string(GetParam()) + " -b 1024 -d " + Quote(tree), commands);
  Testing::Capture("e2fsck -fyD " + Quote(path) + " 2>&1");
  // With the seed apart from the UUID, a new UUID leaves every CRC as it was.
  if (std::string(GetParam()).find("metadata_csum_seed") != std::string::npos)
    Testing::RunShell("tune2fs -U random " + Quote(path) + " >/dev/null 2>&1");
  int status = -1;
  const std::string check = Testing::Capture("e2fsck -fn " + Quote(path) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << check;

  const unsigned int bs = 1024;
  std::vector<unsigned char> sbBytes = Testing::ReadFile(path, 1024, 1024);
  extfs::ext2_superblock sb;
  std::memcpy(&sb, sbBytes.data(), sizeof sb);
  ASSERT_TRUE(resizer::ExtHasMetadataCsum(sb));
  {
    extfs::ext2_superblock copy = sb;
    std::memset(reinterpret_cast<unsigned char*>(&copy) + extfs::kSbChecksumOffset, 0, 4);
    resizer::ExtSealSuperblock(copy);
    EXPECT_EQ(std::memcmp(&copy, &sb, sizeof sb), 0);
  }
  const std::uint32_t seed = resizer::ExtChecksumSeed(sb);
  const unsigned int descSize = sb.s_desc_size.get() != 0 ? sb.s_desc_size.get() : 32;
  const unsigned int groups = (sb.s_blocks_count_lo.get() - 1 + sb.s_blocks_per_group.get() - 1) / sb.s_blocks_per_group.get();
  const std::vector<unsigned char> table = Block(path, 2, bs);
  const unsigned int ipg = sb.s_inodes_per_group.get(), isz = sb.s_inode_size.get();
  for (unsigned int g = 0; g < groups; ++g) {
    SCOPED_TRACE(g);
    extfs::ext2_group_desc desc{};
    std::memcpy(&desc, table.data() + static_cast<std::size_t>(g) * descSize, std::min<unsigned int>(descSize, sizeof desc));
    EXPECT_EQ(resizer::ExtGroupDescriptorCsum32(seed, g, desc, descSize), desc.bg_checksum.get());
    if ((desc.bg_flags.get() & extfs::kBgBlockUninit) == 0) {
      const auto bits = Block(path, desc.bg_block_bitmap_lo.get(), bs);
      extfs::ext2_group_desc sealed = desc;
      resizer::ExtSetBlockBitmapChecksum(sealed, descSize,
                                         resizer::ExtBitmapChecksum(seed, bits.data(), sb.s_blocks_per_group.get() / 8));
      EXPECT_EQ(std::memcmp(&sealed, &desc, std::min<unsigned int>(descSize, sizeof desc)), 0);
    }
    if ((desc.bg_flags.get() & extfs::kBgInodeUninit) == 0) {
      const auto bits = Block(path, desc.bg_inode_bitmap_lo.get(), bs);
      extfs::ext2_group_desc sealed = desc;
      resizer::ExtSetInodeBitmapChecksum(sealed, descSize, resizer::ExtBitmapChecksum(seed, bits.data(), ipg / 8));
      EXPECT_EQ(std::memcmp(&sealed, &desc, std::min<unsigned int>(descSize, sizeof desc)), 0);
      // Every inode in use, reserved ones included.
      for (unsigned int i = 0; i < ipg; ++i) {
        if ((bits[i / 8] >> (i % 8) & 1) == 0) continue;
        const unsigned long long at = static_cast<unsigned long long>(desc.bg_inode_table_lo.get()) * bs +
                                      static_cast<unsigned long long>(i) * isz;
        auto record = Testing::ReadFile(path, static_cast<std::size_t>(at), isz);
        const unsigned int number = g * ipg + i + 1;
        EXPECT_TRUE(resizer::ExtInodeChecksumHolds(seed, number, record.data(), isz)) << "inode " << number;
        auto again = record;
        resizer::ExtSealInode(seed, number, again.data(), isz);
        EXPECT_EQ(again, record) << "inode " << number;
      }
    }
  }

  auto expectSealed = [&](unsigned long long block, bool directory, std::uint32_t ownSeed) {
    SCOPED_TRACE(block);
    const auto original = Block(path, block, bs);
    auto copy = original;
    const bool sealed = directory ? resizer::ExtSealDirectoryBlock(ownSeed, copy.data(), bs)
                                  : resizer::ExtSealExtentBlock(ownSeed, copy.data(), bs);
    EXPECT_TRUE(sealed);
    EXPECT_EQ(copy, original);
  };
  // An inode's own blocks carry its seed: number and generation.
  const auto ino = [&](const std::string& name) {
    const std::vector<std::string> lines = Lines(dir, path, "stat " + name);
    unsigned int number = 0, generation = 0;
    for (const std::string& line : lines) {
      std::sscanf(line.c_str(), "Inode: %u", &number);
      const auto at = line.find("Generation: ");
      if (at != std::string::npos) generation = static_cast<unsigned int>(std::stoul(line.substr(at + 12)));
    }
    return resizer::ExtInodeSeed(seed, number, generation);
  };
  // The fragmented file's tree block, the directory's leaves and index nodes.
  const std::uint32_t fragSeed = ino("frag");
  // Extent-tree blocks debugfs names "(ETBn):block"; `blocks` lists them too.
  auto treeBlocks = [&](const std::string& name) {
    std::vector<unsigned long long> out;
    for (const std::string& line : Lines(dir, path, "stat " + name))
      for (std::size_t at = line.find("(ETB"); at != std::string::npos; at = line.find("(ETB", at + 1))
        out.push_back(std::stoull(line.substr(line.find("):", at) + 2)));
    return out;
  };
  const std::vector<unsigned long long> fragTree = treeBlocks("frag");
  ASSERT_FALSE(fragTree.empty()) << "no extent-tree block";
  for (const unsigned long long b : fragTree) expectSealed(b, false, fragSeed);
  const std::uint32_t dirSeed = ino("many");
  const std::vector<unsigned long long> dirTree = treeBlocks("many");
  for (const unsigned long long b : dirTree) expectSealed(b, false, dirSeed);
  unsigned int leaves = 0;
  for (const unsigned long long b : Numbers(dir, path, "blocks many")) {
    if (std::find(dirTree.begin(), dirTree.end(), b) != dirTree.end()) continue;
    expectSealed(b, true, dirSeed);
    ++leaves;
  }
  EXPECT_GT(leaves, 4u);

  // An htree root the kernel made from a leaf keeps the old tail's bytes
  // after its entries: still a root to seal, as e2fsck judges it.
  {
    const unsigned long long root = Numbers(dir, path, "bmap many 0").at(0);
    auto bytes = Block(path, root, bs);
    const unsigned char remnant[8] = {0, 0, 0, 0, 12, 0, 0, extfs::kDirTailFileType};
    ASSERT_LT(32u + 8u * Common::LoadLE16(bytes.data() + 34), bs - 12);
    std::memcpy(bytes.data() + bs - 12, remnant, sizeof remnant);
    ASSERT_TRUE(resizer::ExtSealDirectoryBlock(dirSeed, bytes.data(), bs));
    Testing::WriteFile(path, static_cast<std::size_t>(root * bs), bytes);
    const std::string after = Testing::Capture("e2fsck -fn " + Quote(path) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << after;
  }
  // The attribute block: its number is in its CRC.
  unsigned long long ea = 0;
  for (const std::string& line : Lines(dir, path, "stat top")) {
    const auto at = line.find("File ACL: ");
    if (at != std::string::npos) ea = std::stoull(line.substr(at + 10));
  }
  ASSERT_NE(ea, 0u);
  const auto original = Block(path, ea, bs);
  auto copy = original;
  resizer::ExtSealAttributeBlock(seed, ea, copy.data(), bs);
  EXPECT_EQ(copy, original);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ExtChecksum,
                         ::testing::Values("-t ext4", "-t ext4 -O metadata_csum_seed", "-t ext4 -O ^64bit"));

}  // namespace ext_checksum_test
