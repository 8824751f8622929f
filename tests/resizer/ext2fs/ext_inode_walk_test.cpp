// The inode walk over block maps and extent trees, against debugfs on trees
// that mke2fs -d copied in, and on inode records damaged on purpose.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/errors.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ext2fs/ext_fixture.h"

namespace ext_inode_walk_test {

using resizer::Ext2fsProcessor;

// Writes `size` bytes of a pattern at `offset` of a file (created).
void WriteAt(const std::string& path, unsigned long long offset, unsigned long long size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  std::vector<unsigned char> bytes(size);
  for (unsigned long long i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((offset + i) * 131 + 7);
  ASSERT_EQ(::pwrite(fd, bytes.data(), size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
  ::close(fd);
}

// A tree of the shapes a walk must handle, for blocks of `bs` bytes.
std::string MakeTree(const Testing::TempDir& dir, unsigned int bs) {
  const std::string root = dir.Join("tree");
  Testing::RunShell("mkdir -p " + ExtTest::Quote(root + "/sub/deeper"));
  const unsigned long long p = bs / 4;
  WriteAt(root + "/twelve", 0, 12ull * bs);
  WriteAt(root + "/thirteen", 0, 13ull * bs);
  WriteAt(root + "/double", 0, (12 + p + 1) * bs);
  WriteAt(root + "/sub/small", 0, 100);
  WriteAt(root + "/sub/deeper/tail", 0, 3ull * bs + 1);
  // Holes everywhere: direct, single and double indirect, and an extent per
  // block (more than one leaf's worth at 1 KiB blocks).
  const std::string sparse = root + "/sparse";
  for (unsigned long long b = 0; b < 900; b += 2) WriteAt(sparse, b * bs, bs);
  WriteAt(sparse, (12 + p + 3 * p) * bs, 10);
  Testing::RunShell("ln " + ExtTest::Quote(root + "/thirteen") + " " + ExtTest::Quote(root + "/sub/hardlink"));
  Testing::RunShell("ln -s target " + ExtTest::Quote(root + "/fastlink"));
  Testing::RunShell("ln -s " + std::string(200, 'n') + " " + ExtTest::Quote(root + "/slowlink"));
  return root;
}

// Every block a pass reports, by kind.
class Collector : public Ext2fsProcessor::InodeProcessor {
 public:
  using InodeProcessor::InodeProcessor;
  void ProcessBlock(unsigned long long block, const void* data) override {
    (data != nullptr ? m_index : m_data).push_back(block);
    m_positions.push_back(m_position);
  }
  void ProcessBlocks(unsigned long long first, unsigned int count, bool uninitialized) override {
    if (uninitialized) m_uninitialized += count;
    InodeBlocksProcessor::ProcessBlocks(first, count, uninitialized);
  }
  void ProcessEABlock(unsigned long long block) override { m_ea = block; }
  void ProcessInodeData(const void*, unsigned int size) override { m_inodeSize = size; }
  void BeforeProcess() override { m_order += "B"; }
  void AfterProcess() override { m_order += "A"; }

  std::vector<unsigned long long> m_data, m_index, m_positions;
  unsigned long long m_ea = 0;
  unsigned long long m_uninitialized = 0;
  unsigned int m_inodeSize = 0;
  std::string m_order;
};

std::vector<unsigned long long> Numbers(const std::string& text) {
  std::vector<unsigned long long> out;
  std::istringstream in(text);
  unsigned long long v;
  while (in >> v) out.push_back(v);
  return out;
}

struct WalkRecipe {
  const char* name;
  int type;
  unsigned int bs;
  const char* args;
};

const WalkRecipe kWalks[] = {
    {"ext2_1k", 6, 1024, "-t ext2 -b 1024 -I 128"},
    {"ext3_4k", 5, 4096, "-t ext3 -b 4096"},
    {"ext4_1k", 4, 1024, "-t ext4 -b 1024 -I 128"},
    {"ext4_4k_32byte", 4, 4096, "-t ext4 -O ^metadata_csum,^64bit,uninit_bg -b 4096 -I 256"},
    {"ext4_2k_noext", 4, 2048, "-t ext4 -O ^metadata_csum,^extent,^64bit -b 2048"},
};

class ExtWalkTest : public ::testing::TestWithParam<WalkRecipe> {};

TEST_P(ExtWalkTest, EveryInodesBlocksEqualDebugfs) {
  const WalkRecipe& r = GetParam();
  Testing::TempDir dir;
  const std::string tree = MakeTree(dir, r.bs);
  const std::string path = ExtTest::MakeImage(
      dir, "fs.img", 48, std::string(r.args) + " -d " + ExtTest::Quote(tree),
      "mknod chardev c 4 5\nmknod blockdev b 259 200\nmknod fifo p\nea_set /twelve user.big " +
          std::string(600, 'v') + "\nea_set /sub/small user.big " + std::string(600, 'w'));
  auto disk = ExtTest::OpenDisk(path);
  auto p = ExtTest::Open(disk.get(), r.type);
  p->ReadGroupDescrs();

  std::vector<unsigned int> walked;
  std::vector<std::vector<unsigned long long>> blocks;
  std::vector<unsigned long long> eas;
  std::vector<unsigned char> record(p->InodeSize());
  const auto* inode = reinterpret_cast<const extfs::ext2_inode*>(record.data());
  unsigned long long devices = 0;
  for (unsigned int i = 0; i < p->InodeCount(); ++i) {
    if (p->IsGroupInodeDataUninit(i / p->InodesPerGroup())) continue;
    p->ReadInode(i, record.data());
    const bool used = inode->i_links_count.get() != 0 || i < p->LastReservedInode();
    Collector c(*p, i, used ? 1 : 0, inode);
    try {
      c.Process();
    } catch (const Common::Error& e) {
      FAIL() << "inode " << i + 1 << ": " << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e) << std::dec << " counted " << c.BlockCount() << " data " << c.DataBlockCount() << " i_blocks " << inode->i_blocks.get() << " ea " << c.m_ea;
    }
    if (!used) {
      EXPECT_EQ(c.m_order, "");
      continue;
    }
    EXPECT_EQ(c.m_order, "BA");
    EXPECT_EQ(c.m_inodeSize, p->InodeSize());
    const unsigned int type = inode->i_mode.get() & extfs::kModeTypeMask;
    if (type == extfs::kModeCharDevice || type == extfs::kModeBlockDevice) {
      const auto dev = extfs::DecodeDevice(*inode);
      const bool character = type == extfs::kModeCharDevice;
      EXPECT_EQ(dev.major, character ? 4u : 259u);
      EXPECT_EQ(dev.minor, character ? 5u : 200u);
      ++devices;
    }
    if (c.m_data.empty() && c.m_index.empty() && c.m_ea == 0) continue;
    std::vector<unsigned long long> all = c.m_data;
    all.insert(all.end(), c.m_index.begin(), c.m_index.end());
    std::sort(all.begin(), all.end());
    walked.push_back(i + 1);
    blocks.push_back(all);
    eas.push_back(c.m_ea);
    // Data blocks come in logical order.
    EXPECT_TRUE(std::is_sorted(c.m_positions.begin(), c.m_positions.end())) << i + 1;
  }
  EXPECT_EQ(devices, 2u);
  ASSERT_GE(walked.size(), 10u);
  EXPECT_EQ(std::count_if(eas.begin(), eas.end(), [](unsigned long long b) { return b != 0; }), 2);

  std::vector<std::string> requests;
  for (unsigned int n : walked) {
    requests.push_back("blocks <" + std::to_string(n) + ">");
    requests.push_back("stat <" + std::to_string(n) + ">");
  }
  const auto answers = ExtTest::Debugfs(dir, path, requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (std::size_t k = 0; k < walked.size(); ++k) {
    SCOPED_TRACE("inode " + std::to_string(walked[k]));
    auto expected = Numbers(answers[2 * k]);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(blocks[k], expected);
    const std::string& stat = answers[2 * k + 1];
    const auto acl = stat.find("File ACL: ");
    ASSERT_NE(acl, std::string::npos);
    EXPECT_EQ(eas[k], std::stoull(stat.substr(acl + 10)));
  }
}

std::string WalkName(const ::testing::TestParamInfo<WalkRecipe>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Trees, ExtWalkTest, ::testing::ValuesIn(kWalks), WalkName);

// Records damaged in memory, walked by the processor of a real volume.
class ExtDamagedInodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tree = MakeTree(m_dir, 1024);
    m_path = ExtTest::MakeImage(m_dir, "fs.img", 48,
                                "-t ext4 -b 1024 -I 256 -d " + ExtTest::Quote(tree));
    m_disk = ExtTest::OpenDisk(m_path);
    m_p = ExtTest::Open(m_disk.get(), 4);
    m_p->ReadGroupDescrs();
  }

  unsigned int Number(const std::string& name) {
    const auto answers = ExtTest::Debugfs(m_dir, m_path, {"stat " + name});
    return static_cast<unsigned int>(std::stoul(answers.at(0).substr(answers.at(0).find("Inode: ") + 7)));
  }

  std::vector<unsigned char> Record(unsigned int number) {
    std::vector<unsigned char> record(m_p->InodeSize());
    m_p->ReadInode(number - 1, record.data());
    return record;
  }

  // The code of the pass over `record` (0 when it passes).
  unsigned int Walk(unsigned int number, const std::vector<unsigned char>& record) {
    Collector c(*m_p, number - 1, 1, reinterpret_cast<const extfs::ext2_inode*>(record.data()));
    try {
      c.Process();
      return 0;
    } catch (const Common::Error& e) {
      return e.GetCode();
    }
  }

  static extfs::ext4_extent_header& Header(std::vector<unsigned char>& r) {
    return *reinterpret_cast<extfs::ext4_extent_header*>(r.data() + offsetof(extfs::ext2_inode, i_block));
  }
  static extfs::ext4_extent& Extent(std::vector<unsigned char>& r, unsigned int i) {
    return *reinterpret_cast<extfs::ext4_extent*>(r.data() + offsetof(extfs::ext2_inode, i_block) + 12 + 12 * i);
  }

  Testing::TempDir m_dir;
  std::string m_path;
  std::unique_ptr<Testing::FileDisk> m_disk;
  std::unique_ptr<Ext2fsProcessor> m_p;
};

TEST_F(ExtDamagedInodeTest, CraftedExtentsAreCorruptInodes) {
  const unsigned int n = Number("/thirteen");
  const auto good = Record(n);
  ASSERT_EQ(Walk(n, good), 0u);
  struct Case {
    const char* name;
    void (*damage)(std::vector<unsigned char>&);
    unsigned int code;
  };
  const Case cases[] = {
      {"bad magic", [](std::vector<unsigned char>& r) { Header(r).eh_magic.set(0xF30B); }, 0x70012},
      {"eh_max beyond the root", [](std::vector<unsigned char>& r) { Header(r).eh_max.set(5); }, 0x70012},
      {"more entries than eh_max", [](std::vector<unsigned char>& r) { Header(r).eh_entries.set(5); }, 0x70012},
      {"deeper than the format allows",
       [](std::vector<unsigned char>& r) { Header(r).eh_depth.set(6); }, 0x70012},
      {"depth far beyond",
       [](std::vector<unsigned char>& r) { Header(r).eh_depth.set(0xFFFF); }, 0x70012},
      {"out of order",
       [](std::vector<unsigned char>& r) {
         Header(r).eh_entries.set(2);
         Extent(r, 1) = Extent(r, 0);
         Extent(r, 0).ee_block.set(20);
       },
       0x70012},
      {"overlapping",
       [](std::vector<unsigned char>& r) {
         Header(r).eh_entries.set(2);
         Extent(r, 1) = Extent(r, 0);
         Extent(r, 1).ee_block.set(5);
       },
       0x70012},
      {"beyond the volume", [](std::vector<unsigned char>& r) { Extent(r, 0).ee_start_hi.set(0x100); }, 0x70014},
      {"one block too many",
       [](std::vector<unsigned char>& r) { Extent(r, 0).ee_len.set(Extent(r, 0).ee_len.get() + 1); }, 0x70014},
      {"odd 512-byte count",
       [](std::vector<unsigned char>& r) {
         auto& inode = *reinterpret_cast<extfs::ext2_inode*>(r.data());
         inode.i_blocks.set(inode.i_blocks.get() + 1);
       },
       0x70012},
      {"extra inode size too large",
       [](std::vector<unsigned char>& r) { Common::StoreLE16(r.data() + 128, 200); }, 0x70012},
      {"deletion time on a live inode",
       [](std::vector<unsigned char>& r) { reinterpret_cast<extfs::ext2_inode*>(r.data())->i_dtime.set(1); },
       0x70012},
      {"fragment address",
       [](std::vector<unsigned char>& r) { reinterpret_cast<extfs::ext2_inode*>(r.data())->i_faddr.set(1); },
       0x70012},
      {"unknown mode type",
       [](std::vector<unsigned char>& r) { reinterpret_cast<extfs::ext2_inode*>(r.data())->i_mode.set(0xE1A4); },
       0x70012},
      {"link count over the limit",
       [](std::vector<unsigned char>& r) {
         reinterpret_cast<extfs::ext2_inode*>(r.data())->i_links_count.set(65001);
       },
       0x70012},
  };
  for (const Case& c : cases) {
    auto r = good;
    c.damage(r);
    EXPECT_EQ(Walk(n, r), c.code) << c.name;
  }
}

TEST_F(ExtDamagedInodeTest, UseTypesDecideWhetherAnInodeIsWalked) {
  const unsigned int n = Number("/thirteen");
  auto r = Record(n);
  const auto* inode = reinterpret_cast<const extfs::ext2_inode*>(r.data());
  auto code = [&](unsigned int useType) {
    Collector c(*m_p, n - 1, useType, inode);
    try {
      c.Process();
      return std::string(c.m_order.empty() ? "silent" : "walked");
    } catch (const Common::Error& e) {
      return std::to_string(e.GetCode());
    }
  };
  // Live: only "in use" passes.
  EXPECT_EQ(code(1), "walked");
  EXPECT_EQ(code(0), std::to_string(0x70017));
  EXPECT_EQ(code(2), std::to_string(0x70017));
  // Free: nothing at all, unless it is marked in use; an orphan is walked.
  reinterpret_cast<extfs::ext2_inode*>(r.data())->i_links_count.set(0);
  EXPECT_EQ(code(0), "silent");
  EXPECT_EQ(code(1), std::to_string(0x70017));
  EXPECT_EQ(code(2), "walked");
  EXPECT_INTERNAL(Collector(*m_p, m_p->InodeCount(), 1, inode).Process(),
                  "Internal error: invalid number of inode to be processed");
}

TEST_F(ExtDamagedInodeTest, ASlowSymlinksFirstBlockIsItsExtentsAndTheCheckKeepsIt) {
  // The extent root is read from the whole i_block area (a read through its
  // first entry's four bytes was out of bounds to clang's sanitizer).
  const unsigned int n = Number("/slowlink");
  const auto r = Record(n);
  const auto* inode = reinterpret_cast<const extfs::ext2_inode*>(r.data());
  const auto answers = ExtTest::Debugfs(m_dir, m_path, {"blocks <" + std::to_string(n) + ">"});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(m_p->GetFirstDataBlock(*inode), std::stoull(answers[0]));
  m_p->ReadControlStructures(1, nullptr);
  EXPECT_EQ(m_p->Flags() & 0x10u, 0u) << "a good slow symlink was marked bad";
}

TEST_F(ExtDamagedInodeTest, ADeepTreeIsWalkedAndItsDamageFound) {
  const unsigned int n = Number("/sparse");
  const auto r = Record(n);
  ASSERT_EQ(Walk(n, r), 0u);
  Collector c(*m_p, n - 1, 1, reinterpret_cast<const extfs::ext2_inode*>(r.data()));
  c.Process();
  auto copy = r;
  ASSERT_EQ(Header(copy).eh_depth.get(), 2u);
  ASSERT_GE(c.m_index.size(), 3u);
  // A damaged node on the disk, below the root.
  const unsigned long long leaf = c.m_index.back();
  auto bytes = Testing::ReadFile(m_path, leaf * 1024, 2);
  Testing::WriteFile(m_path, leaf * 1024, {0, 0});
  EXPECT_EQ(Walk(n, r), 0x70012u);
  Testing::WriteFile(m_path, leaf * 1024, bytes);
  EXPECT_EQ(Walk(n, r), 0u);
  // A child named beyond the volume.
  auto far = r;
  auto& idx = *reinterpret_cast<extfs::ext4_extent_idx*>(far.data() + offsetof(extfs::ext2_inode, i_block) + 12);
  idx.ei_leaf_hi.set(0x10);
  EXPECT_EQ(Walk(n, far), 0x70014u);
}

TEST_F(ExtDamagedInodeTest, UninitialisedExtentsAndHoles) {
  const unsigned int n = Number("/thirteen");
  auto r = Record(n);
  ASSERT_EQ(Extent(r, 0).ee_len.get(), 13u);
  // 32768 is the longest initialised length; above it, the blocks are
  // allocated but unwritten.
  for (auto [len, uninit, length] : {std::tuple{32768u, 0u, 32768u}, {32769u, 1u, 1u}, {32781u, 13u, 13u}}) {
    extfs::ext4_extent e = Extent(r, 0);
    e.ee_len.set(static_cast<std::uint16_t>(len));
    const auto x = resizer::ConvertExt(e);
    EXPECT_EQ(x.uninitialized, uninit != 0);
    EXPECT_EQ(x.length, length);
  }
  Extent(r, 0).ee_len.set(32781);
  Collector c(*m_p, n - 1, 1, reinterpret_cast<const extfs::ext2_inode*>(r.data()));
  c.Process();
  EXPECT_EQ(c.m_uninitialized, 13u);
  // A second extent after a hole: the walk goes on from its start.
  auto r2 = Record(n);
  Header(r2).eh_entries.set(2);
  Extent(r2, 1) = Extent(r2, 0);
  Extent(r2, 0).ee_len.set(6);
  Extent(r2, 1).ee_block.set(10);
  Extent(r2, 1).ee_len.set(7);
  Extent(r2, 1).ee_start_lo.set(Extent(r2, 0).ee_start_lo.get() + 6);
  Collector hole(*m_p, n - 1, 1, reinterpret_cast<const extfs::ext2_inode*>(r2.data()));
  hole.Process();
  EXPECT_EQ(hole.m_data.size(), 13u);
  EXPECT_EQ(hole.Position(), 17u);
  EXPECT_EQ(hole.m_positions[6], 10u);
}

TEST(ExtBlockMapWalk, HolesAdvanceByWholeIndirectSpans) {
  Testing::TempDir dir;
  const std::string tree = MakeTree(dir, 1024);
  const std::string path = ExtTest::MakeImage(dir, "fs.img", 48, "-t ext2 -b 1024 -d " + ExtTest::Quote(tree));
  auto disk = ExtTest::OpenDisk(path);
  auto p = ExtTest::Open(disk.get(), 6);
  p->ReadGroupDescrs();
  const auto answers = ExtTest::Debugfs(dir, path, {"stat /double"});
  const unsigned int n = static_cast<unsigned int>(std::stoul(answers.at(0).substr(answers.at(0).find("Inode: ") + 7)));
  std::vector<unsigned char> r(p->InodeSize());
  p->ReadInode(n - 1, r.data());
  auto& inode = *reinterpret_cast<extfs::ext2_inode*>(r.data());
  // Drop the single-indirect subtree: the double-indirect blocks then start
  // after a gap of a whole indirect block's span.
  const unsigned long long ind = inode.i_block[12].get();
  ASSERT_NE(ind, 0u);
  inode.i_block[12].set(0);
  Collector c(*p, n - 1, 1, &inode);
  p->TraverseInode(c, inode);
  EXPECT_EQ(c.m_data.size(), 13u);
  EXPECT_EQ(c.m_positions[12], 12u + 256u);
  EXPECT_EQ(c.Position(), 12u + 256u + 256u * 256u + 256u * 256u * 256u);
  // A mapped block beyond the volume is a bad block list, before any read.
  inode.i_block[12].set(static_cast<std::uint32_t>(p->GetBlockCount()));
  Collector far(*p, n - 1, 1, &inode);
  try {
    p->TraverseInode(far, inode);
    ADD_FAILURE();
  } catch (const resizer::InvalidBlockList&) {
  }
}

}  // namespace
