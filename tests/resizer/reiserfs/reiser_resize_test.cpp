// Resizing and moving ReiserFS volumes the kernel filled: in place, over
// themselves on one disk and onto another disk. reiserfsck, debugreiserfs
// and the kernel's own listing judge every target.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "resizer/errors.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/partition_operations.h"
#include "resizer/reiserfs/reiserfs_format.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/reiserfs/reiser_resize_fixture.h"

namespace reiser_resize_test {

using ReiserTest::Quote;

constexpr unsigned long long kMiB = 2048;  // sectors
constexpr unsigned long long kSourceStart = 32 * kMiB;
constexpr unsigned long long kSourceSectors = 64 * kMiB;

// A marker in the source's first 64 KiB, which the file system leaves to a
// boot loader: every move must carry it.
std::vector<unsigned char> BootMarker() {
  std::vector<unsigned char> marker(65536);
  for (std::size_t i = 0; i < marker.size(); ++i) marker[i] = static_cast<unsigned char>(i * 7 + 3);
  return marker;
}

void Place(const std::string& image, const std::string& disk, unsigned long long sector) {
  Testing::RunShell("dd if=" + Quote(image) + " of=" + Quote(disk) + " bs=1M oflag=seek_bytes seek=$((" + std::to_string(sector) +
                    " * 512)) conv=notrunc,sparse status=none");
  Testing::WriteFile(disk, static_cast<std::size_t>(sector * 512), BootMarker());
}

std::string Extract(const Testing::TempDir& dir, const std::string& disk, unsigned long long sector,
                    unsigned long long sectors, const std::string& name) {
  const std::string to = dir.Join(name);
  Testing::RunShell("rm -f " + Quote(to) + " && dd if=" + Quote(disk) + " of=" + Quote(to) + " bs=1M iflag=skip_bytes,count_bytes skip=$((" +
                    std::to_string(sector) + " * 512)) count=$((" + std::to_string(sectors) + " * 512)) conv=sparse status=none");
  return to;
}

FormatParameters To(unsigned int blockSectors = 0) {
  FormatParameters f;
  f.FS = FsType::kReiser;
  f.BlockSize = blockSectors;
  return f;
}

struct ResizeCase {
  const char* name;
  const char* source;  // "s36", "s35", "j36", "c36"
  bool otherDisk;
  long long startOffset;  // target start minus source start, in sectors
  unsigned long long sectors;
  bool keepStart;
  // What the plan must be.
  bool inPlace;
  bool intersection;
};

class ReiserResizeGuest : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ReiserResizeGuest, TheTargetChecksCleanWithTheSameFiles) {
  const ResizeCase& c = GetParam();
  const ReiserTest::GuestSource source = ReiserTest::CachedSource(c.source);
  ASSERT_TRUE(!source.listed || !source.listing.empty());
  Testing::TempDir dir;
  const std::string diskImage = dir.Join("disk.img");
  Testing::RunShell("truncate -s 200M " + Quote(diskImage));
  Place(source.image, diskImage, kSourceStart);
  const std::string otherImage = dir.Join("other.img");
  if (c.otherDisk) Testing::RunShell("truncate -s 100M " + Quote(otherImage));
  const std::string before = dir.Join("before.img");
  Testing::RunShell("cp --sparse=always " + Quote(diskImage) + " " + Quote(before));

  auto file = ReiserTest::OpenDisk(diskImage);
  ReiserTest::WriteLog log(file.get());
  auto otherFile = c.otherDisk ? ReiserTest::OpenDisk(otherImage) : nullptr;
  std::unique_ptr<ReiserTest::WriteLog> otherLog;
  if (c.otherDisk) otherLog = std::make_unique<ReiserTest::WriteLog>(otherFile.get());
  Fdisk::SimpleDisk* targetDisk = c.otherDisk ? static_cast<Fdisk::SimpleDisk*>(otherLog.get()) : &log;
  const unsigned long long targetStart = c.otherDisk ? 2048 : kSourceStart + c.startOffset;

  resizer::ReiserFSProcessor from;
  from.SetPlacement(&log, 0, kSourceStart, kSourceSectors, nullptr, nullptr, nullptr, nullptr);
  from.ReadSuperblock();
  from.ReadControlStructures(0, nullptr);
  resizer::NumberArray journaled;
  from.GetJournaledBlocks(journaled);
  if (std::string(c.source) == "c36") {
    ASSERT_GT(journaled.Count(), 0u) << "the crash left no transaction";
  }
  const unsigned long long sourceBlocks = from.BlockCount();

  resizer::ReiserFSProcessor to;
  to.SetPlacement(targetDisk, 0, targetStart, c.sectors, nullptr, nullptr, nullptr, nullptr);
  FormatParameters format = To();
  format.KeepStart = c.keepStart;
  to.CalculateParameters(format, &from);
  EXPECT_EQ(to.Plan().inPlaceResize, c.inPlace);
  EXPECT_EQ(to.Plan().intersection, c.intersection);
  log.Keep(true);
  ASSERT_EQ(ResizerTest::CodeOf([&] { to.Resize(&from); }), 0u);

  // The planned total is what reached the target; the rest of what the disk
  // saw is the source's journal going home.
  EXPECT_EQ(to.GetSectorsWritten(), to.PlannedSectors());
  if (c.otherDisk) {
    EXPECT_EQ(otherLog->Written(), to.GetSectorsWritten());
    EXPECT_EQ(log.Written(), 0u);
  } else {
    EXPECT_EQ(log.Written(), to.GetSectorsWritten() + from.GetSectorsWritten());
  }
  if (!c.otherDisk && journaled.Count() != 0) {
    // Every journaled block reached its home before anything else moved,
    // then the journal's header said so.
    std::set<unsigned long long> homes, first;
    for (unsigned long long i = 0; i < journaled.Count(); ++i)
      for (unsigned long long s = 0; s < 8; ++s) homes.insert(kSourceStart + journaled.Get(i) * 8 + s);
    std::size_t w = 0;
    for (; w < log.Writes().size() && first.size() < homes.size(); ++w)
      for (unsigned long long s = 0; s < log.Writes()[w].count; ++s) first.insert(log.Writes()[w].start + s);
    EXPECT_EQ(first, homes);
    ASSERT_LT(w, log.Writes().size());
    EXPECT_EQ(log.Writes()[w].start, kSourceStart + (from.FirstDataBlock() - 1) * 8) << "the journal header";
  }

  const unsigned long long targetSectors = to.GetFSSectors();
  const std::string target = Extract(dir, c.otherDisk ? otherImage : diskImage, to.GetFirstSector(), targetSectors,
                                     "target.img");
  // The boot area came along; a move leaves an empty journal whose header
  // keeps the superblock's journal parameters (reiserfsck rewrites a header
  // without them, even when only asked to check).
  const unsigned long long d = from.FirstDataBlock();
  EXPECT_EQ(Testing::ReadFile(target, 0, 65536), BootMarker());
  if (!c.inPlace) {
    const std::vector<unsigned char> zeros(4096, 0);
    for (unsigned long long b = 18; b + 1 < d; ++b)
      ASSERT_EQ(Testing::ReadFile(target, static_cast<std::size_t>(b * 4096), 4096), zeros) << "journal block " << b;
    std::vector<unsigned char> header = Testing::ReadFile(target, static_cast<std::size_t>((d - 1) * 4096), 4096);
    const std::vector<unsigned char> super = Testing::ReadFile(target, 65536, 4096);
    EXPECT_TRUE(std::equal(header.begin() + 12, header.begin() + 44, super.begin() + 12));
    std::fill(header.begin() + 12, header.begin() + 44, 0);
    EXPECT_EQ(header, zeros);
  }

  // The magic follows the journal's size, which a resize keeps.
  const bool standardJournal = from.JournalSize() == resizer::reiserfs::StandardJournalSize(4096);
  const std::vector<unsigned char> targetSuper = Testing::ReadFile(target, 65536, 204);
  const std::string magic = standardJournal ? (from.IsFormat35() ? "ReIsErFs" : "ReIsEr2Fs") : "ReIsEr3Fs";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(targetSuper.data() + 0x34), magic.size()), magic);
  EXPECT_EQ(Common::LoadLE16(targetSuper.data() + 0x4A), standardJournal ? 0u : from.JournalSize() + 1);

  int status = -1;
  const std::string check = Testing::Capture("reiserfsck --check --yes " + Quote(target) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_NE(check.find("No corruptions found"), std::string::npos) << check;
  EXPECT_EQ(check.find("is fixed"), std::string::npos) << check;

  // The bitmap is the plan's: the reserved area, the bitmap blocks, the
  // packed blocks and those kept in place.
  const unsigned long long n = to.BlockCount(), bpb = 32768;
  resizer::Bitmap expected;
  expected.Init(n, 0);
  expected.SetRange(0, d, true);
  for (unsigned long long b = bpb; b < n; b += bpb) expected.Set(b, true);
  const resizer::Bitmap& used = from.UsedBlocks();
  if (c.inPlace) {
    for (unsigned long long b = d; b < std::min(n, sourceBlocks); ++b)
      if (used.Get(b)) expected.Set(b, true);
  } else {
    const resizer::ReiserResizePlan& plan = from.Plan();
    const unsigned long long placed = from.PointerNodes().Count() - (plan.intersection ? plan.inPlace : 0);
    expected.SetRange(d, std::min(n, from.BlockPlacement(placed)), true);
    for (unsigned long long b = plan.is; plan.intersection && b < plan.ie; ++b) {
      const unsigned long long t = b - plan.is + plan.isTarget;
      if (used.Get(b) && t % bpb != 0) expected.Set(t, true);
    }
  }
  const resizer::Bitmap dumped = ReiserTest::DumpBitmap(target, n);
  unsigned long long count = 0;
  for (unsigned long long b = 0; b < n; ++b) {
    ASSERT_EQ(dumped.Get(b), expected.Get(b)) << "block " << b;
    count += expected.Get(b) ? 1 : 0;
  }
  auto fields = ReiserTest::DumpSuperblock(target);
  EXPECT_EQ(fields["Free blocks (count of blocks - used [journal, bitmaps, data, reserved] blocks)"],
            std::to_string(n - count));
  EXPECT_EQ(to.FreeBlockCount(), n - count);

  if (c.otherDisk) {
    EXPECT_EQ(Testing::RunShell("cmp -s " + Quote(before) + " " + Quote(diskImage)), 0) << "the source changed";
  }

  // The processor reads its own result back, and the kernel finds every
  // file with its contents.
  auto resultDisk = ReiserTest::OpenDisk(target);
  auto back = ReiserTest::Open(resultDisk.get());
  ASSERT_EQ(ResizerTest::CodeOf([&] { back->ReadControlStructures(0, nullptr); }), 0u);
  EXPECT_EQ(back->FileCount(), from.FileCount());
  if (source.listed) {
    EXPECT_EQ(Testing::ComparableListing(Testing::GuestVm::List("reiserfs", target), false), source.listing);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReiserResizeGuest,
    ::testing::Values(
        ResizeCase{"grow_in_place", "s36", false, 0, 96 * kMiB, false, true, false},
        ResizeCase{"shrink_below_the_used_end", "s36", false, 0, 40 * kMiB, false, false, true},
        ResizeCase{"move_lower_with_a_journal", "c36", false, -16 * static_cast<long long>(kMiB), 64 * kMiB, false,
                   false, true},
        ResizeCase{"move_higher", "s36", false, 16 * kMiB, 64 * kMiB, false, false, true},
        // Shifted by 5 sectors onto the source's block grid.
        ResizeCase{"misaligned_start", "s36", false, 3, 64 * kMiB, false, false, true},
        // Not allowed to shift: every block is copied, some up, some down.
        ResizeCase{"misaligned_start_kept", "s36", false, 3, 64 * kMiB, true, false, false},
        ResizeCase{"other_disk_with_a_journal", "c36", true, 0, 72 * kMiB, false, false, false},
        ResizeCase{"short_journal_grow_in_place", "j36", false, 0, 96 * kMiB, false, true, false},
        ResizeCase{"short_journal_move_lower", "j36", false, -16 * static_cast<long long>(kMiB), 64 * kMiB, false,
                   false, true},
        ResizeCase{"short_journal_other_disk", "j36", true, 0, 72 * kMiB, false, false, false},
        ResizeCase{"format35_move_lower", "s35", false, -16 * static_cast<long long>(kMiB), 64 * kMiB, false, false,
                   true},
        ResizeCase{"format35_other_disk", "s35", true, 0, 48 * kMiB, false, false, false}),
    [](const ::testing::TestParamInfo<ResizeCase>& p) { return std::string(p.param.name); });

// A small volume whose short journal sits under the plain magic (as the
// kernel takes it and reiserfsck does not) comes out of a resize under the
// magic its journal calls for, and the kernel fills the grown volume.
TEST(ReiserResizeJournalMagicGuest, AShortJournalUnderThePlainMagicGetsItsOwn) {
  EnableREISERFS();
  Testing::TempDir dir;
  const std::string image = dir.Join("v.img");
  Testing::RunShell("truncate -s 64M " + Quote(image));
  auto file = ReiserTest::OpenDisk(image);
  {
    PartitionParameters p;
    p.Disk = file.get();
    p.SectorSize = 512;
    p.Size = 1000;
    p.CandidateTypes = 1u << 2;
    ASSERT_FALSE(p.Format(To()).Failed());
    ASSERT_EQ(p.JournalSize, 868u);
  }
  std::vector<unsigned char> super = Testing::ReadFile(image, 65536, 512);
  std::memcpy(super.data() + 0x34, "ReIsEr2Fs", 9);
  ReiserTest::Put16(super, 0x4A, 0);
  Testing::WriteFile(image, 65536, super);
  int status = -1;
  Testing::Capture("reiserfsck --check --yes " + Quote(image) + " 2>&1", &status);
  EXPECT_NE(status, 0) << "reiserfsck took the plain magic";

  resizer::ReiserFSProcessor from;
  from.SetPlacement(file.get(), 0, 0, 1000, nullptr, nullptr, nullptr, nullptr);
  from.ReadSuperblock();
  from.ReadControlStructures(0, nullptr);
  resizer::ReiserFSProcessor to;
  to.SetPlacement(file.get(), 0, 0, 64 * kMiB, nullptr, nullptr, nullptr, nullptr);
  to.CalculateParameters(To(), &from);
  ASSERT_TRUE(to.Plan().inPlaceResize);
  ASSERT_EQ(ResizerTest::CodeOf([&] { to.Resize(&from); }), 0u);

  super = Testing::ReadFile(image, 65536, 512);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(super.data() + 0x34), 9), "ReIsEr3Fs");
  EXPECT_EQ(Common::LoadLE16(super.data() + 0x48), 2u);
  EXPECT_EQ(Common::LoadLE16(super.data() + 0x4A), 869u);
  auto fsck = [&] {
    int code = -1;
    const std::string check = Testing::Capture("reiserfsck --check --yes " + Quote(image) + " 2>&1", &code);
    EXPECT_EQ(code, 0) << check;
    EXPECT_NE(check.find("No corruptions found"), std::string::npos) << check;
    EXPECT_EQ(check.find("is fixed"), std::string::npos) << check;
  };
  fsck();

  const std::string tree = dir.Join("tree"), tar = dir.Join("tree.tar");
  Testing::RunShell("mkdir -p " + Quote(tree + "/d") + " && cd " + Quote(tree) +
                    " && head -c 300000 /dev/urandom > d/big && for i in $(seq 1 80); do echo $i > d/f$i; done"
                    " && tar -cf " + Quote(tar) + " .");
  ASSERT_TRUE(Testing::GuestVm::Run("reiserfs", image, "fill", tar));
  fsck();
  auto again = ReiserTest::OpenDisk(image);
  auto back = ReiserTest::Open(again.get());
  back->ReadControlStructures(0, nullptr);
  EXPECT_EQ(back->FileCount(), 81u);
  EXPECT_EQ(back->JournalSize(), 868u);
}

// Through the imaging core: refusals leave both disks as they were.
TEST(ReiserResizeRefusal, TooSmallAnotherBlockSizeOrNotReiserfsWritesNothing) {
  EnableREISERFS();
  EnableEXT2FS();
  const ReiserTest::GuestSource source = ReiserTest::CachedSource("s36");
  Testing::TempDir dir;
  const std::string from = dir.Join("from.img"), onto = dir.Join("onto.img"), ext = dir.Join("ext.img");
  Testing::RunShell("cp --sparse=always " + Quote(source.image) + " " + Quote(from) + " && truncate -s 80M " +
                    Quote(onto) + " && truncate -s 32M " + Quote(ext) + " && mke2fs -q -F -t ext2 " + Quote(ext));
  const std::string sums = "b2sum " + Quote(from) + " " + Quote(onto) + " " + Quote(ext);
  const std::string before = Testing::Capture(sums);
  auto fromDisk = ReiserTest::OpenDisk(from), ontoDisk = ReiserTest::OpenDisk(onto), extDisk = ReiserTest::OpenDisk(ext);
  auto placement = [](Fdisk::SimpleDisk* disk, unsigned long long sectors) {
    PartitionParameters p;
    p.Disk = disk;
    p.SectorSize = 512;
    p.Size = sectors;
    p.CandidateTypes = (1u << 2) | (1u << 6);
    return p;
  };
  // One block fewer than the source's used blocks need.
  unsigned long long needed = 0;
  {
    auto p = ReiserTest::Open(fromDisk.get(), 64 * kMiB);
    p->LoadBitmap();
    needed = p->UsedMinusBitmap() + 1;
  }
  struct Row {
    const char* what;
    Fdisk::SimpleDisk* source;
    unsigned long long sourceSectors;
    unsigned long long targetSectors;
    unsigned int blockSectors;
  } rows[] = {{"smaller than the used blocks", fromDisk.get(), 64 * kMiB, (needed - 1) * 8, 0},
              {"another block size", fromDisk.get(), 64 * kMiB, 72 * kMiB, 2},
              {"an ext2 source", extDisk.get(), 32 * kMiB, 72 * kMiB, 0}};
  for (const Row& r : rows) {
    PartitionParameters target = placement(ontoDisk.get(), r.targetSectors);
    bool changed = true;
    const Common::Error e = target.Resize(placement(r.source, r.sourceSectors), To(r.blockSectors), changed);
    EXPECT_EQ(e.GetCode(), resizer::ResizeImpossible::kCode) << r.what << " " << ResizerTest::TextOf(e);
    EXPECT_FALSE(changed) << r.what;
  }
  EXPECT_EQ(Testing::Capture(sums), before);
}

// Sets a cancel flag once `limit` writes have passed.
class CancellingDisk : public Fdisk::SimpleDisk {
 public:
  CancellingDisk(Fdisk::SimpleDisk* inner, bool volatile* flag, unsigned int limit)
      : m_inner(inner), m_flag(flag), m_limit(limit) {
    m_sectorSize = inner->GetSectorSize();
    m_maxAbsSector = inner->GetMaxAbsSector();
    m_maxLocus = inner->GetMaxLocus();
  }
  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override {
    if (op == Fdisk::DiskOpWrite && ++m_writes >= m_limit) *m_flag = true;
    return m_inner->IoOp(op, start, buffer, count);
  }

 private:
  Fdisk::SimpleDisk* m_inner;
  bool volatile* m_flag;
  unsigned int m_limit;
  std::atomic<unsigned int> m_writes = 0;
};

TEST(ReiserResizeCancel, ACopyToAnotherDiskCancelledAfterSomeWritesFails) {
  EnableREISERFS();
  const ReiserTest::GuestSource source = ReiserTest::CachedSource("s36");
  Testing::TempDir dir;
  const std::string onto = dir.Join("onto.img"), copy = dir.Join("from.img");
  Testing::RunShell("truncate -s 80M " + Quote(onto) + " && cp --sparse=always " + Quote(source.image) + " " +
                    Quote(copy));
  auto fromDisk = ReiserTest::OpenDisk(copy), ontoDisk = ReiserTest::OpenDisk(onto);
  bool volatile cancel = false;
  CancellingDisk counting(ontoDisk.get(), &cancel, 3);
  PartitionParameters from;
  from.Disk = fromDisk.get();
  from.SectorSize = 512;
  from.Size = 64 * kMiB;
  from.CancelFlag = &cancel;
  from.CandidateTypes = 1u << 2;
  PartitionParameters to = from;
  to.Disk = &counting;
  to.Size = 72 * kMiB;
  bool changed = false;
  const Common::Error e = to.Resize(from, To(), changed);
  EXPECT_EQ(e.GetCode(), resizer::Canceled::kCode) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(cancel);
}

}  // namespace
