#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/partition_operations.h"
#include "resizer/xfs/xfs_format.h"
#include "tests/resizer/xfs/xfs_fixture.h"

namespace xfs_copy_test {

using namespace XfsTest;

// Every block the oracle does not list free is equal in both images, the
// target starting `offset` bytes into its file.
void ExpectUsedBlocksEqual(const std::string& source, const std::string& target, unsigned long long offset = 0) {
  const auto sb = SuperblockFields(source);
  const unsigned long long bs = std::stoull(sb.at("blocksize"));
  const resizer::Bitmap used = OracleBitmap(source, std::stoull(sb.at("dblocks")), std::stoull(sb.at("agblocks")));
  std::ifstream a(source, std::ios::binary), b(target, std::ios::binary);
  ASSERT_TRUE(a && b);
  const unsigned long long perChunk = (1ull << 20) / bs;
  std::vector<char> x(perChunk * bs), y(perChunk * bs);
  unsigned long long differing = 0, first = ~0ull;
  for (unsigned long long chunk = 0; chunk < used.Count(); chunk += perChunk) {
    const unsigned long long n = std::min(perChunk, used.Count() - chunk);
    a.seekg(static_cast<std::streamoff>(chunk * bs));
    b.seekg(static_cast<std::streamoff>(offset + chunk * bs));
    a.read(x.data(), static_cast<std::streamsize>(n * bs));
    b.read(y.data(), static_cast<std::streamsize>(n * bs));
    ASSERT_TRUE(a && b) << "short image at block " << chunk;
    for (unsigned long long k = 0; k < n; ++k) {
      if (!used.Get(chunk + k) || std::memcmp(x.data() + k * bs, y.data() + k * bs, bs) == 0) continue;
      ++differing;
      if (first == ~0ull) first = chunk + k;
    }
  }
  EXPECT_EQ(differing, 0u) << "first differing used block " << first;
}

struct CopyCase {
  const char* name;
  const char* args;
  unsigned int targetMegabytes;
};

class XfsCopyTest : public ::testing::TestWithParam<CopyCase> {};

// Onto a zeroed partition of the same size and a larger one, as a restore
// that rebuilds the volume as stored asks it: the target passes
// xfs_repair, keeps the file system's size and holds every used block.
TEST_P(XfsCopyTest, CopyIsCleanAndHoldsEveryUsedBlock) {
  Testing::TempDir dir;
  const std::string proto = MakePrototype(dir);
  const std::string source = MakeV4(dir, "source.img", std::string(GetParam().args) + " -p " + Quote(proto));
  const std::string target = dir.Join("target.img");
  ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(GetParam().targetMegabytes) + "M " + Quote(target)), 0);

  auto from = Testing::FileDisk::Open(source);
  auto to = Testing::FileDisk::Open(target);
  auto src = Open(from.get());
  src->ReadControlStructures(0, nullptr);
  auto dst = Place(to.get());
  FormatParameters format;
  format.DisableFitting = true;
  dst->CalculateParameters(format, src.get());
  EXPECT_EQ(dst->GetFSSectors(), src->GetBlockCount() * src->GetBlockSectors());
  dst->Resize(src.get());
  EXPECT_GT(dst->GetSectorsWritten(), 0u);

  std::string repair;
  EXPECT_EQ(Repair(target, &repair), 0) << repair;
  ExpectUsedBlocksEqual(source, target);
  EXPECT_EQ(SuperblockFields(target).at("dblocks"), SuperblockFields(source).at("dblocks"));

  PartitionParameters saved;
  dst->SaveInformation(saved);
  EXPECT_EQ(saved.FSSize, src->GetBlockCount() * src->GetBlockSectors());
}

INSTANTIATE_TEST_SUITE_P(Mkfs, XfsCopyTest,
                         ::testing::Values(CopyCase{"same", "", 320}, CopyCase{"larger", "-b size=1024", 400},
                                           CopyCase{"s4096", "-s size=4096 -d agcount=2", 320}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(XfsCopy, TargetsThatCannotHoldTheCopyAreRefused) {
  Testing::TempDir dir;
  const std::string source = MakeV4(dir, "source.img");
  auto from = Testing::FileDisk::Open(source);
  auto src = Open(from.get());
  const unsigned long long sectors = src->GetFSSectors();
  FormatParameters format;

  const std::string room = dir.Join("target.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 400M " + Quote(room)), 0);
  Testing::FileDisk exactDisk(room, sectors), shorterDisk(room, sectors - 1);
  Testing::FileDisk* const exact = &exactDisk;
  EXPECT_EQ(CodeOf([&] { Place(exact)->CalculateParameters(format, src.get()); }), 0u);
  EXPECT_EQ(CodeOf([&] { Place(&shorterDisk)->CalculateParameters(format, src.get()); }),
            resizer::ResizeImpossible::kCode);
  // Whole blocks would fit 4096-byte sectors, but XFS is only placed on
  // 512-byte ones.
  const std::string large = dir.Join("4k.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 400M " + Quote(large)), 0);
  auto wide = Testing::FileDisk::Open(large, 4096);
  EXPECT_EQ(CodeOf([&] { Place(wide.get())->CalculateParameters(format, src.get()); }),
            resizer::FormatImpossible::kCode);
  FormatParameters otherBlock;
  otherBlock.BlockSize = 2;
  EXPECT_EQ(CodeOf([&] { Place(exact)->CalculateParameters(otherBlock, src.get()); }),
            resizer::ResizeImpossible::kCode);
  EXPECT_EQ(CodeOf([&] { Place(exact)->CalculateParameters(format, nullptr); }), resizer::FormatImpossible::kCode);
  EXPECT_EQ(CodeOf([&] { Place(exact)->Format(); }), resizer::FormatImpossible::kCode);
}

// A move up by less than the file system's size on one disk: the copy runs
// from the end, so no block is overwritten before it is read.
TEST(XfsCopy, UpwardOverlappingMoveOnOneDisk) {
  Testing::TempDir dir;
  const std::string proto = MakePrototype(dir);
  const std::string source = MakeV4(dir, "source.img", "-b size=1024 -p " + Quote(proto));
  const std::string both = dir.Join("disk.img");
  const unsigned long long shift = 7 * 1024 * 1024 + 512;  // sectors are what moves, not blocks
  ASSERT_EQ(Testing::RunShell("cp --sparse=always " + Quote(source) + " " + Quote(both) + " && truncate -s 400M " +
                              Quote(both)),
            0);
  auto disk = Testing::FileDisk::Open(both);
  const unsigned long long sectors = std::stoull(SuperblockFields(source).at("dblocks")) * 2;
  auto src = Open(disk.get(), 0, sectors);
  src->ReadControlStructures(0, nullptr);
  auto dst = Place(disk.get(), shift / 512, sectors + 100);
  FormatParameters format;
  dst->CalculateParameters(format, src.get());
  dst->Resize(src.get());
  disk.reset();

  const std::string moved = dir.Join("moved.img");
  ASSERT_EQ(Testing::RunShell("dd if=" + Quote(both) + " of=" + Quote(moved) + " bs=1M iflag=skip_bytes,count_bytes skip=" +
                              std::to_string(shift) + " count=" + std::to_string(sectors * 512) +
                              " conv=sparse status=none"),
            0);
  std::string repair;
  EXPECT_EQ(Repair(moved, &repair), 0) << repair;
  ExpectUsedBlocksEqual(source, moved);
}

TEST(XfsCopy, SameDiskAndPlaceCopiesNothing) {
  Testing::TempDir dir;
  const std::string source = MakeV4(dir, "source.img");
  auto disk = Testing::FileDisk::Open(source);
  auto src = Open(disk.get());
  auto dst = Place(disk.get());
  FormatParameters format;
  dst->CalculateParameters(format, src.get());
  dst->Resize(src.get());
  EXPECT_EQ(dst->GetSectorsWritten(), 0u);
}

TEST(XfsCopy, LabelIsWrittenInPlace) {
  Testing::TempDir dir;
  const std::string path = MakeV4(dir, "v4.img", "-L old");
  auto disk = Testing::FileDisk::Open(path);
  auto p = Open(disk.get());
  FormatParameters format;
  format.SetVolumeLabel = true;
  const Common::WString name = Common::ToWString(u"new-label");
  std::copy(name.begin(), name.end(), format.VolumeLabel);
  p->SetVolumeLabel(format);
  disk.reset();
  EXPECT_NE(Testing::Capture("blkid -p " + Quote(path)).find("LABEL=\"new-label\""), std::string::npos);
  std::string repair;
  EXPECT_EQ(Repair(path, &repair), 0) << repair;

  // A label longer than the field is cut where a character ends.
  disk = Testing::FileDisk::Open(path);
  const Common::WString longer = Common::ToWString(u"twelve-chars-and-more");
  std::fill(std::begin(format.VolumeLabel), std::end(format.VolumeLabel), 0);
  std::copy(longer.begin(), longer.end(), format.VolumeLabel);
  Open(disk.get())->SetVolumeLabel(format);
  EXPECT_EQ(Common::WStringToUtf8(Open(disk.get())->Label()), "twelve-chars");
}

TEST(XfsSavedInformation, CountsItNeverWalksForAreCarried) {
  Testing::TempDir dir;
  auto disk = Testing::FileDisk::Open(MakeV4(dir, "fs.img"));
  CopyOnlyTest::ExpectCountsCarried<resizer::XFSProcessor>(disk.get());
}

// The entry layer's copy: the source checked, then copied onto a zeroed
// partition, as a restore or clone asks it.
TEST(XfsCopy, ThroughThePartitionOperations) {
  EnableXFS();
  Testing::TempDir dir;
  const std::string source = MakeV4(dir, "source.img", "-d agcount=2");
  const std::string target = dir.Join("target.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 320M " + Quote(target)), 0);
  auto from = Testing::FileDisk::Open(source);
  auto to = Testing::FileDisk::Open(target);
  PartitionParameters dst;
  const Common::Error error = CopyOnlyTest::CopyThroughEntry(from.get(), to.get(), 9, dst);
  ASSERT_FALSE(error.Failed()) << std::hex << error.GetCode();
  EXPECT_EQ(static_cast<int>(dst.FSType), 9);
  to.reset();
  std::string repair;
  EXPECT_EQ(Repair(target, &repair), 0) << repair;
  ExpectUsedBlocksEqual(source, target);
}

}  // namespace
