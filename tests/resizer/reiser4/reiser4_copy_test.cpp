#include <gtest/gtest.h>

#include <string>

#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/partition_operations.h"
#include "tests/resizer/reiser4/reiser4_fixture.h"

namespace reiser4_copy_test {

using namespace Reiser4Test;

struct CopyCase {
  const char* name;
  unsigned int megabytes;
  unsigned long long targetBytes;
  unsigned int targetSector;
};

class Reiser4Copy : public ::testing::TestWithParam<CopyCase> {};

// Onto a zeroed partition of the same size or a larger one: the copy holds
// every used block, keeps the file system's size and passes fsck.reiser4.
TEST_P(Reiser4Copy, CopyIsConsistent) {
  const CopyCase& c = GetParam();
  Testing::TempDir dir;
  const std::string source = MakeImage(dir, "source.img", c.megabytes, "copied");
  const std::string target = ZeroImage(dir, "target.img", c.targetBytes);
  auto from = Testing::FileDisk::Open(source);
  auto to = Testing::FileDisk::Open(target, c.targetSector);
  auto src = Open(from.get());
  src->ReadControlStructures(0, nullptr);
  resizer::Bitmap used;
  src->GetBitmap(used);
  {
    auto dst = Place(to.get());
    FormatParameters format;
    dst->CalculateParameters(format, src.get());
    EXPECT_EQ(dst->GetBlockSectors(), 4096 / c.targetSector);
    dst->Resize(src.get());
    unsigned long long count = 0;
    for (unsigned long long b = 0; b < used.Count(); ++b) count += used.Get(b) ? 1 : 0;
    EXPECT_EQ(dst->GetSectorsWritten(), count * dst->GetBlockSectors());
    PartitionParameters saved;
    dst->SaveInformation(saved);
    EXPECT_EQ(saved.FSSize * c.targetSector, src->GetBlockCount() * 4096);
  }
  to.reset();
  for (unsigned long long b = 0; b < used.Count(); ++b) {
    if (used.Get(b)) {
      EXPECT_EQ(Block(source, b), Block(target, b)) << b;
    }
  }
  std::string out;
  EXPECT_EQ(Fsck(target, &out), 0) << out;
  EXPECT_TRUE(Consistent(out)) << out;
  EXPECT_EQ(SuperFields(target).at("blocks"), SuperFields(source).at("blocks"));
}

INSTANTIATE_TEST_SUITE_P(Mkfs, Reiser4Copy,
                         ::testing::Values(CopyCase{"same", 64, 64ull << 20, 512},
                                           CopyCase{"larger", 64, 96ull << 20, 512},
                                           CopyCase{"two_ranges_larger", 200, 256ull << 20, 512},
                                           CopyCase{"onto_4096_byte_sectors", 64, 64ull << 20, 4096}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Reiser4CopyRefusals, TargetsThatCannotHoldTheCopy) {
  Testing::TempDir dir;
  const std::string source = MakeImage(dir, "source.img", 64);
  auto from = Testing::FileDisk::Open(source);
  auto src = Open(from.get());
  const std::string room = ZeroImage(dir, "target.img", 64ull << 20);
  Testing::FileDisk exact(room, src->GetFSSectors()), shorter(room, src->GetFSSectors() - 1);
  FormatParameters format;
  EXPECT_EQ(CodeOf([&] { Place(&exact)->CalculateParameters(format, src.get()); }), 0u);
  EXPECT_EQ(CodeOf([&] { Place(&shorter)->CalculateParameters(format, src.get()); }),
            resizer::ResizeImpossible::kCode);
  EXPECT_EQ(CodeOf([&] { Place(&exact)->CalculateParameters(format, nullptr); }), resizer::FormatImpossible::kCode);
  EXPECT_EQ(CodeOf([&] { Place(&exact)->Format(); }), resizer::FormatImpossible::kCode);
  // Same disk and place: nothing to copy.
  auto same = Place(from.get());
  same->CalculateParameters(format, src.get());
  same->Resize(src.get());
  EXPECT_EQ(same->GetSectorsWritten(), 0u);
}

TEST(Reiser4SavedInformation, CountsItNeverWalksForAreCarried) {
  Testing::TempDir dir;
  auto disk = Testing::FileDisk::Open(MakeImage(dir, "fs.img", 64));
  CopyOnlyTest::ExpectCountsCarried<resizer::Reiser4Processor>(disk.get());
}

// The entry layer's copy, as a restore or clone asks it.
TEST(Reiser4CopyRefusals, ThroughThePartitionOperations) {
  EnableREISER4();
  Testing::TempDir dir;
  const std::string source = MakeImage(dir, "source.img", 64);
  const std::string target = ZeroImage(dir, "target.img", 80ull << 20);
  auto from = Testing::FileDisk::Open(source);
  auto to = Testing::FileDisk::Open(target);
  PartitionParameters dst;
  const Common::Error error = CopyOnlyTest::CopyThroughEntry(from.get(), to.get(), 1, dst);
  ASSERT_FALSE(error.Failed()) << std::hex << error.GetCode();
  EXPECT_EQ(static_cast<int>(dst.FSType), 1);
  to.reset();
  std::string out;
  EXPECT_EQ(Fsck(target, &out), 0) << out;
  EXPECT_TRUE(Consistent(out)) << out;
}

}  // namespace
