#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/partition_operations.h"
#include "resizer/xfs/xfs_format.h"
#include "common/endian.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/xfs/xfs_fixture.h"

namespace xfs_superblock_test {

using namespace XfsTest;

constexpr unsigned int kUnsupported = resizer::UnsupportedFS::kCode;           // 0x70010
constexpr unsigned int kVersion = resizer::UnsupportedFSVersion::kCode;        // 0x7000A
constexpr unsigned int kInvalid = resizer::InvalidFileSystem::kCode;           // 0x70005
constexpr unsigned int kPartitionSize = resizer::InvalidPartitionSize::kCode;  // 0x70006

// A disk that shows an image file and zeros after it, up to a size of its
// own: room for a superblock that claims terabytes.
class PaddedDisk : public Fdisk::SimpleDisk {
 public:
  PaddedDisk(Fdisk::SimpleDisk* inner, unsigned long long sectors) : m_inner(inner) {
    m_sectorSize = inner->GetSectorSize();
    m_maxAbsSector = sectors - 1;
  }
  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override {
    const unsigned long long inner = m_inner->GetMaxAbsSector() + 1;
    if (op != Fdisk::DiskOpRead || start + count <= inner) return m_inner->IoOp(op, start, buffer, count);
    std::memset(buffer, 0, count * m_sectorSize);
    if (start >= inner) return Common::Error();
    return m_inner->IoOp(op, start, buffer, inner - start);
  }

 private:
  Fdisk::SimpleDisk* m_inner;
};

// Counts the writes that reach a disk.
class WriteCountingDisk : public Fdisk::SimpleDisk {
 public:
  explicit WriteCountingDisk(Fdisk::SimpleDisk* inner) : m_inner(inner) {
    m_sectorSize = inner->GetSectorSize();
    m_maxAbsSector = inner->GetMaxAbsSector();
  }
  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override {
    if (op == Fdisk::DiskOpWrite) ++writes;
    return m_inner->IoOp(op, start, buffer, count);
  }
  unsigned int writes = 0;

 private:
  Fdisk::SimpleDisk* m_inner;
};

class XfsDamage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new Testing::TempDir;
    s_path = MakeV4(*s_dir, "v4.img");
    const auto sb = SuperblockFields(s_path);
    s_groupBytes = std::stoull(sb.at("agblocks")) * 4096;
    s_logStart = 0;
    auto disk = Testing::FileDisk::Open(s_path);
    s_logStart = Open(disk.get())->LogStart() * 4096;
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  // The code of reading the superblock and the control structures.
  static unsigned int Check(unsigned long long sectors = 0) {
    auto disk = Testing::FileDisk::Open(s_path);
    return CodeOf([&] {
      auto p = Open(disk.get(), 0, sectors);
      p->ReadControlStructures(0, nullptr);
    });
  }

  static unsigned long long Agf(unsigned int g) { return g * s_groupBytes + 512; }
  static unsigned long long Agfl(unsigned int g) { return g * s_groupBytes + 1536; }
  static unsigned long long Root(const Patcher& patch, unsigned int g) {
    return g * s_groupBytes + 4096ull * patch.ReadBE32(Agf(g) + 16);
  }

  static Testing::TempDir* s_dir;
  static std::string s_path;
  static unsigned long long s_groupBytes;
  static unsigned long long s_logStart;
};
Testing::TempDir* XfsDamage::s_dir = nullptr;
std::string XfsDamage::s_path;
unsigned long long XfsDamage::s_groupBytes = 0;
unsigned long long XfsDamage::s_logStart = 0;

struct Damage {
  const char* what;
  std::function<void(Patcher&)> patch;
  unsigned int code;
};

TEST_F(XfsDamage, SuperblockFields) {
  const std::vector<Damage> cases = {
      {"magic", [](Patcher& p) { p.BE32(0, 0x58465343); }, kInvalid},
      {"version 1", [](Patcher& p) { p.BE16(100, 1); }, 0},
      {"version 3", [](Patcher& p) { p.BE16(100, 3); }, 0},
      {"version 4, no feature bits", [](Patcher& p) { p.BE16(100, 4); }, 0},
      // Version 5 brings a CRC, which a version-4 superblock does not hold.
      {"version 5", [](Patcher& p) { p.BE16(100, 0xB4A5); }, kInvalid},
      {"version 6", [](Patcher& p) { p.BE16(100, 6); }, kVersion},
      {"shared version", [](Patcher& p) { p.BE16(100, 0xB4A4 | 0x200), p.Byte(179, 1); }, kVersion},
      {"external log", [](Patcher& p) { p.BE64(48, 0); }, kVersion},
      {"no groups", [](Patcher& p) { p.BE32(88, 0); }, kUnsupported},
      {"sector size", [](Patcher& p) { p.BE16(102, 256); }, kUnsupported},
      {"sector log", [](Patcher& p) { p.Byte(121, 10); }, kUnsupported},
      {"block log", [](Patcher& p) { p.Byte(120, 11); }, kUnsupported},
      {"inode size", [](Patcher& p) { p.BE16(104, 128); }, kUnsupported},
      {"realtime extent", [](Patcher& p) { p.BE32(80, 0); }, kUnsupported},
      {"realtime extent large", [](Patcher& p) { p.BE32(80, 0x40001); }, kUnsupported},
      {"inode percentage", [](Patcher& p) { p.Byte(127, 101); }, kUnsupported},
      {"no data blocks", [](Patcher& p) { p.BE64(8, 0); }, kUnsupported},
      {"more blocks than groups hold", [](Patcher& p) { p.BE64(8, 81921); }, kUnsupported},
      {"last group too short", [](Patcher& p) { p.BE64(8, 3 * 20480 + 63); }, kUnsupported},
      {"group log too small", [](Patcher& p) { p.Byte(124, 14); }, kUnsupported},
      {"group log too large", [](Patcher& p) { p.Byte(124, 40); }, kUnsupported},
      {"more free blocks than blocks", [](Patcher& p) { p.BE64(144, 81921); }, kUnsupported},
      {"log outside its group", [](Patcher& p) { p.BE64(48, (2ull << 15) | 20480); }, kUnsupported},
      {"log in no group", [](Patcher& p) { p.BE64(48, 4ull << 15); }, kUnsupported},
      {"log past the end", [](Patcher& p) { p.BE64(48, (3ull << 15) | 20000); }, kUnsupported},
      {"no log blocks", [](Patcher& p) { p.BE32(96, 0); }, kUnsupported},
      {"block size 8192", [](Patcher& p) { p.BE32(4, 8192), p.Byte(120, 13); }, kInvalid},
      {"block below the sector", [](Patcher& p) { p.BE16(102, 8192), p.Byte(121, 13); }, kInvalid},
  };
  for (const Damage& d : cases) {
    Patcher patch(s_path);
    d.patch(patch);
    EXPECT_EQ(Check(), d.code) << d.what;
  }
  EXPECT_EQ(Check(), 0u);
  // A partition shorter than the file system.
  EXPECT_EQ(Check(81920 * 8 - 1), kPartitionSize);
  auto disk = Testing::FileDisk::Open(s_path, 4096);
  EXPECT_EQ(CodeOf([&] { Open(disk.get()); }), kInvalid);
}

// Just below 2^32 sectors is the largest file system; one block more is
// refused before anything is sized by it.
TEST_F(XfsDamage, LargestFileSystem) {
  const unsigned long long largest = 0xFFFFFFFFull / 8;
  auto inner = Testing::FileDisk::Open(s_path);
  PaddedDisk disk(inner.get(), (largest + 1) * 8);
  for (const unsigned long long blocks : {largest, largest + 1}) {
    Patcher patch(s_path);
    patch.BE64(8, blocks);
    patch.BE32(88, static_cast<unsigned int>((blocks + 20479) / 20480));
    EXPECT_EQ(CodeOf([&] { Open(&disk); }), blocks == largest ? 0u : kUnsupported) << blocks;
  }
}

TEST_F(XfsDamage, GroupHeadersAndTrees) {
  const std::vector<Damage> cases = {
      {"AGF magic", [](Patcher& p) { p.BE32(Agf(1), 0); }, kUnsupported},
      {"AGF version", [](Patcher& p) { p.BE32(Agf(1) + 4, 2); }, kUnsupported},
      {"AGF sequence", [](Patcher& p) { p.BE32(Agf(2) + 8, 1); }, kUnsupported},
      {"group longer than its blocks", [](Patcher& p) { p.BE32(Agf(0) + 12, 20481); }, kUnsupported},
      {"lengths that do not add up",
       [](Patcher& p) {
         // The last group one block shorter, its free space with it.
         p.BE32(Agf(3) + 12, 20479);
         const unsigned long long root = Root(p, 3);
         const unsigned int records = Common::LoadBE16(Testing::ReadFile(s_path, root + 6, 2).data());
         const unsigned long long last = root + 16 + 8ull * (records - 1) + 4;
         p.BE32(last, p.ReadBE32(last) - 1);
       },
       kPartitionSize},
      {"tree levels 0", [](Patcher& p) { p.BE32(Agf(1) + 28, 0); }, kUnsupported},
      {"tree levels 9", [](Patcher& p) { p.BE32(Agf(1) + 28, 9); }, kUnsupported},
      {"tree levels above the root's", [](Patcher& p) { p.BE32(Agf(1) + 28, 2); }, kUnsupported},
      {"root outside the group", [](Patcher& p) { p.BE32(Agf(1) + 16, 20480); }, kUnsupported},
      {"root magic", [](Patcher& p) { p.BE32(Root(p, 1), 0x41425443); }, kUnsupported},
      {"root record count", [](Patcher& p) { p.BE16(Root(p, 1) + 6, (4096 - 16) / 8 + 1); }, kUnsupported},
      {"record outside the group", [](Patcher& p) { p.BE32(Root(p, 1) + 16, 20480); }, kUnsupported},
      {"record longer than the group", [](Patcher& p) { p.BE32(Root(p, 1) + 20, 20480); }, kUnsupported},
      {"records out of order",
       [](Patcher& p) {
         const unsigned long long root = Root(p, 1);
         const unsigned int first = p.ReadBE32(root + 16);
         p.BE16(root + 6, 2);
         p.BE32(root + 24, first);
         p.BE32(root + 28, 1);
       },
       kUnsupported},
      {"group header marked free",
       [](Patcher& p) {
         const unsigned long long root = Root(p, 1);
         p.BE32(root + 16, 1);
         p.BE32(root + 20, 1);
       },
       resizer::CorruptBlockBitmap::kCode},
      {"free-list first", [](Patcher& p) { p.BE32(Agf(1) + 40, 128); }, kUnsupported},
      {"free-list last", [](Patcher& p) { p.BE32(Agf(1) + 44, 128); }, kUnsupported},
      {"free-list count above the ring", [](Patcher& p) { p.BE32(Agf(1) + 48, 129); }, kUnsupported},
      {"free-list count not the span", [](Patcher& p) { p.BE32(Agf(1) + 48, 3); }, kUnsupported},
      {"free-list entry outside the group",
       [](Patcher& p) { p.BE32(Agfl(1) + 4 * p.ReadBE32(Agf(1) + 40), 20480); }, kUnsupported},
  };
  for (const Damage& d : cases) {
    Patcher patch(s_path);
    d.patch(patch);
    EXPECT_EQ(Check(), d.code) << d.what;
  }
  EXPECT_EQ(Check(), 0u);
}

// The free list is a ring: a list that runs over the end of its sector
// names the same blocks; and the log stays used even where a free-space
// record claims it.
TEST_F(XfsDamage, FreeListRingAndLogOverlap) {
  auto bitmapOf = [] {
    auto disk = Testing::FileDisk::Open(s_path);
    auto p = Open(disk.get());
    resizer::Bitmap used;
    p->GetBitmap(used);
    return used;
  };
  const resizer::Bitmap before = bitmapOf();
  {
    Patcher patch(s_path);
    const unsigned int first = patch.ReadBE32(Agf(1) + 40), count = patch.ReadBE32(Agf(1) + 48);
    ASSERT_GE(count, 2u);
    const unsigned int ring = 512 / 4;
    std::vector<unsigned int> entries;
    for (unsigned int i = 0; i < count; ++i) entries.push_back(patch.ReadBE32(Agfl(1) + 4 * (first + i)));
    patch.Bytes(Agfl(1), std::vector<unsigned char>(512, 0xFF));
    const unsigned int start = ring - 1;
    for (unsigned int i = 0; i < count; ++i) patch.BE32(Agfl(1) + 4 * ((start + i) % ring), entries[i]);
    patch.BE32(Agf(1) + 40, start);
    patch.BE32(Agf(1) + 44, (start + count - 1) % ring);
    const resizer::Bitmap wrapped = bitmapOf();
    EXPECT_EQ(FirstDifference(wrapped, before), ~0ull);
    EXPECT_EQ(FirstDifference(wrapped, OracleBitmap(s_path, before.Count(), s_groupBytes / 4096)), ~0ull);
  }
  {
    // The log lies at the start of group 2; its first record is widened
    // down over the log's last eight blocks.
    Patcher patch(s_path);
    const unsigned long long root = Root(patch, 2);
    const unsigned int start = patch.ReadBE32(root + 16), count = patch.ReadBE32(root + 20);
    const unsigned long long groupBlocks = s_groupBytes / 4096;
    const unsigned long long logEnd = s_logStart / 4096 + std::stoull(SuperblockFields(s_path).at("logblocks"));
    ASSERT_EQ(2 * groupBlocks + start, logEnd + 4) << "the free list lies between the log and the free space";
    patch.BE32(root + 16, start - 12);
    patch.BE32(root + 20, count + 12);
    const resizer::Bitmap overlapped = bitmapOf();
    for (unsigned long long b = logEnd - 8; b < logEnd; ++b) EXPECT_TRUE(overlapped.Get(b)) << b;
    EXPECT_FALSE(overlapped.Get(logEnd));
    EXPECT_FALSE(overlapped.Get(logEnd + 4));
  }
}

// A node whose two children are the same leaf, in a tree of two levels:
// the leaf's records would count twice, and in a deeper tree such sharing
// would multiply the reads; the second visit is refused.
TEST_F(XfsDamage, TreeBlockReachedTwice) {
  Patcher patch(s_path);
  const unsigned long long groupStart = 1 * s_groupBytes;
  const unsigned int leaf = patch.ReadBE32(Agf(1) + 16);
  // A block that no structure uses: the end of the group's free space.
  const unsigned int nodeBlock = 20479;
  std::vector<unsigned char> node(4096, 0);
  resizer::xfs::BtreeHeader h;
  h.magic = resizer::xfs::kBnoBlockMagic;
  h.level = 1;
  h.records = 2;
  ASSERT_TRUE(h.EncodeTo(node.data(), node.size()));
  const unsigned int capacity = resizer::xfs::NodeCapacity(4096);
  Common::StoreBE32(node.data() + 16 + 8 * capacity, leaf);
  Common::StoreBE32(node.data() + 16 + 8 * capacity + 4, leaf);
  patch.Bytes(groupStart + 4096ull * nodeBlock, node);
  patch.BE32(Agf(1) + 16, nodeBlock);
  patch.BE32(Agf(1) + 28, 2);
  EXPECT_EQ(Check(), kUnsupported);
}

// A log whose last record is not an unmount record (a file system in use,
// or stopped without unmounting) may hold allocations the trees do not
// show yet: refused, so the partition is copied sector by sector.
TEST_F(XfsDamage, LogThatWasNotLeftClean) {
  const std::vector<Damage> cases = {
      {"unmount flag", [](Patcher& p) { p.Byte(s_logStart + 512 + 9, 0); }, kVersion},
      {"two operations", [](Patcher& p) { p.BE32(s_logStart + 40, 2); }, kVersion},
      {"record longer than the head", [](Patcher& p) { p.BE32(s_logStart + 12, 1024); }, kVersion},
      {"no record header", [](Patcher& p) { p.BE32(s_logStart, 0x00000001); }, kVersion},
      {"log version", [](Patcher& p) { p.BE32(s_logStart + 8, 3); }, kVersion},
      // The record's last block still of the cycle before: its write was
      // lost, and the record does not reach the head.
      {"torn record", [](Patcher& p) { p.BE32(s_logStart + 512, 0); }, kVersion},
      {"stray cycle near the head",
       [](Patcher& p) { p.BE32(s_logStart + (16384ull * 8 - 10) * 512, 5); }, kVersion},
      {"never written", [](Patcher& p) { p.Bytes(s_logStart, std::vector<unsigned char>(1024, 0)); }, kVersion},
  };
  for (const Damage& d : cases) {
    Patcher patch(s_path);
    d.patch(patch);
    EXPECT_EQ(Check(), d.code) << d.what;
    if (std::strcmp(d.what, "unmount flag") == 0) {
      EXPECT_NE(Testing::Capture("xfs_logprint -t " + Quote(s_path) + " 2>&1").find("DIRTY"), std::string::npos);
    }
  }
  EXPECT_NE(Testing::Capture("xfs_logprint -t " + Quote(s_path) + " 2>&1").find("CLEAN"), std::string::npos);
  EXPECT_EQ(Check(), 0u);
}

// Logs that have gone round: xfs_db writes the unmount record in a later
// cycle and fills the rest of the log with the cycle before, padded to a
// stripe unit or not.
TEST(XfsLog, LogsInLaterCyclesAreClean) {
  Testing::TempDir dir;
  const std::string path = MakeV4(dir, "v4.img");
  for (const char* format : {"logformat -c 7", "logformat -c 3 -s 32768"}) {
    ASSERT_EQ(Testing::RunShell(std::string("xfs_db -x -c '") + format + "' " + Quote(path) + " >/dev/null"), 0);
    ASSERT_NE(Testing::Capture("xfs_logprint -t " + Quote(path) + " 2>&1").find("CLEAN"), std::string::npos);
    auto disk = Testing::FileDisk::Open(path);
    EXPECT_EQ(CodeOf([&] { Open(disk.get()); }), 0u) << format;
  }
}

// Refusals reach the caller as the check's result record: the type found
// and the error, the partition untouched.
TEST(XfsCheck, RefusalsAreTheCheckResult) {
  EnableNONE();
  EnableXFS();
  Testing::TempDir dir;
  const std::string v5 = MakeImage(dir, "v5.img", 320, "");
  const std::string log = dir.Join("log.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 64M " + Quote(log)), 0);
  const std::string external = MakeV4(dir, "ext.img", "-l logdev=" + Quote(log) + ",size=16384b");
  const std::string v4 = MakeV4(dir, "v4.img");
  for (const std::string& path : {v5, external, v4}) {
    auto file = Testing::FileDisk::Open(path);
    WriteCountingDisk disk(file.get());
    PartitionParameters partition;
    partition.Disk = &disk;
    partition.SectorSize = 512;
    partition.Size = disk.GetMaxAbsSector() + 1;
    partition.CandidateTypes = (1u << 9) | (1u << 15);
    const Common::Error error = partition.Check();
    EXPECT_EQ(static_cast<int>(partition.FSType), 9) << path;
    if (path == v4 || path == v5) {
      EXPECT_FALSE(error.Failed()) << std::hex << error.GetCode();
      EXPECT_EQ(partition.UsefulInformation, 1);
      EXPECT_EQ(partition.BlockSize, 8u);
    } else {
      EXPECT_EQ(error.GetCode(), kVersion) << path;
      EXPECT_EQ(partition.Error.GetCode(), kVersion) << path;
    }
    EXPECT_EQ(disk.writes, 0u) << path;
  }
}

// A version-5 feature the processor does not read by is named in the
// refusal, as xfs_info names it; a superblock whose CRC fails is refused.
TEST(XfsCheck, VersionFiveFeaturesItDoesNotKnowAreNamed) {
  EnableXFS();
  Testing::TempDir dir;
  struct Case {
    unsigned int offset;  // the feature word
    std::uint32_t bit;
    unsigned int code;
    const char* text;
  };
  const Case cases[] = {
      {0xD8, 0x100, kVersion, "XFS feature 'metadir' (0x100) is not known"},
      {0xD8, 0x10, kVersion, "XFS feature 'needsrepair' (0x10) is set: the volume needs xfs_repair"},
      {0xD8, 0x8000, kVersion, "XFS incompatible feature 0x8000 is not known"},
      {0xD4, 0x10, kVersion, "XFS read-only compatible feature 0x10 is not known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = MakeImage(dir, "v5.img", 320, "");
    auto sector = Testing::ReadFile(path, 0, 512);
    Common::StoreBE32(sector.data() + c.offset, Common::LoadBE32(sector.data() + c.offset) | c.bit);
    Common::StoreLE32(sector.data() + resizer::xfs::kSuperblockCrcOffset,
                      resizer::xfs::ChecksumOf(sector.data(), sector.size(), resizer::xfs::kSuperblockCrcOffset));
    Testing::WriteFile(path, 0, sector);
    auto disk = Testing::FileDisk::Open(path);
    try {
      Open(disk.get());
      ADD_FAILURE() << "accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), c.code);
      EXPECT_EQ(ResizerTest::TextOf(e), c.text);
    }
  }
  // A name changed without its CRC.
  const std::string path = MakeImage(dir, "v5.img", 320, "");
  Patcher patch(path);
  patch.Byte(108, 'Z');
  auto disk = Testing::FileDisk::Open(path);
  EXPECT_EQ(CodeOf([&] { Open(disk.get()); }), kInvalid);
}

// On 4096-byte sectors the processor says "not mine", so detection goes on
// and ends with the raw processor.
TEST(XfsCheck, LargeSectorsFallToTheRawProcessor) {
  EnableNONE();
  EnableXFS();
  Testing::TempDir dir;
  const std::string v4 = MakeV4(dir, "v4.img");
  auto disk = Testing::FileDisk::Open(v4, 4096);
  PartitionParameters partition;
  partition.Disk = disk.get();
  partition.SectorSize = 4096;
  partition.Size = disk->GetMaxAbsSector() + 1;
  partition.CandidateTypes = 1u << 9;
  std::unique_ptr<resizer::FSProcessor> p(resizer::DetectSourceFSProcessor(0, partition));
  EXPECT_EQ(static_cast<int>(p->FSType()), 0);
}

// A damaged group header or free-space tree block names the allocation
// group or the tree block, and the byte where it lies.
TEST(XfsDamageWords, GroupHeadersNameTheirGroupAndByte) {
  Testing::TempDir dir;
  const std::string v5 = MakeImage(dir, "v5.img", 320, "");
  const std::string v4 = MakeV4(dir, "v4.img");
  const unsigned long long groupBytes = std::stoull(SuperblockFields(v5).at("agblocks")) * 4096;
  ASSERT_EQ(groupBytes, std::stoull(SuperblockFields(v4).at("agblocks")) * 4096);
  const unsigned long long agf = groupBytes + 512, agfl = groupBytes + 1536;
  auto root = [&](const Patcher& p) { return groupBytes + 4096ull * p.ReadBE32(agf + 16); };
  struct Case {
    const char* what;
    const std::string* path;
    std::function<unsigned long long(Patcher&)> patch;  // the byte the error must name
    const char* kind;
    std::function<unsigned long long(Patcher&)> number;
    const char* text;  // how the text begins
  };
  auto one = [](Patcher&) { return 1ull; };
  const Case cases[] = {
      {"AGF checksum", &v5,
       [&](Patcher& p) {
         p.BE32(agf + resizer::xfs::kAgfCrcOffset, p.ReadBE32(agf + resizer::xfs::kAgfCrcOffset) ^ 1);
         return agf;
       },
       "allocation group", one, "Block bitmap corrupted: allocation group 1: AGF checksum does not hold"},
      {"AGFL checksum", &v5,
       [&](Patcher& p) {
         p.BE32(agfl + resizer::xfs::kAgflCrcOffset, p.ReadBE32(agfl + resizer::xfs::kAgflCrcOffset) ^ 1);
         return agfl;
       },
       "allocation group", one, "Block bitmap corrupted: allocation group 1: AGFL magic 0x5841464c, group 1"},
      {"free-space tree block checksum", &v5,
       [&](Patcher& p) {
         const unsigned long long at = root(p);
         p.BE32(at + resizer::xfs::kBtreeCrcOffsetV5, p.ReadBE32(at + resizer::xfs::kBtreeCrcOffsetV5) ^ 1);
         return at;
       },
       "free-space tree block", [&](Patcher& p) { return root(p) / 4096; },
       "Block bitmap corrupted: free-space tree block "},
      {"group header marked free", &v4,
       [&](Patcher& p) {
         p.BE32(root(p) + 16, 1);
         p.BE32(root(p) + 20, 1);
         return agf;
       },
       "allocation group", one,
       "Block bitmap corrupted: allocation group 1: the group's header blocks are in its free-space tree"},
  };
  for (const Case& c : cases) {
    Patcher patch(*c.path);
    const unsigned long long at = c.patch(patch);
    auto disk = Testing::FileDisk::Open(*c.path);
    try {
      Open(disk.get())->ReadControlStructures(0, nullptr);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), resizer::CorruptBlockBitmap::kCode) << c.what;
      EXPECT_EQ(ResizerTest::TextOf(e).rfind(c.text, 0), 0u) << c.what << ": " << ResizerTest::TextOf(e);
      EXPECT_EQ(e.GetNumber(c.kind), c.number(patch)) << c.what;
      EXPECT_EQ(e.GetNumber("offset"), at) << c.what;
    }
  }
}

}  // namespace
