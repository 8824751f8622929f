// The split's own parts that need no disk: its stored blocks and the
// border arithmetic of the final and the emulated layout.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/endian.h"
#include "da_api/merge_split/split.h"

namespace split_test {

using namespace parter_operation;

std::vector<unsigned char> Bytes(const unsigned char* block) {
  return std::vector<unsigned char>(block, block + Common::LoadLE32(block));
}

TEST(SplitBlocks, BothBlocksRoundTripTheirBytes) {
  unsigned char pre[Split::kPrecheckSize];
  for (unsigned int i = 0; i < sizeof pre; ++i) pre[i] = static_cast<unsigned char>(i + 3);
  unsigned char file[Split::kParametrsSize];
  for (unsigned int i = 0; i < sizeof file; ++i) file[i] = static_cast<unsigned char>(i * 5);
  file[52] = Split::kToFreeEnd;
  std::unique_ptr<unsigned char[]> preBlock(CreateBlockParams(pre, sizeof pre));
  std::unique_ptr<unsigned char[]> fileBlock(CreateBlockParams(file, sizeof file));
  ASSERT_EQ(77u, Common::LoadLE32(preBlock.get()));
  ASSERT_EQ(58u, Common::LoadLE32(fileBlock.get()));

  Split split(nullptr);
  split.SetPreCheckParametrs(static_cast<const unsigned char*>(preBlock.get()));
  split.SetFileCheckParametrs(static_cast<const unsigned char*>(fileBlock.get()));
  EXPECT_EQ(Common::LoadLE64(pre + 24 * 2 + 16), split.GetPrecheck(2).freeBoth);
  EXPECT_EQ(Common::LoadLE64(file + 36), split.GetOriginalPartitionSize());
  EXPECT_EQ(1u, split.GetVariant());
  std::unique_ptr<unsigned char[]> preBack(split.GetPreCheckParametrs());
  std::unique_ptr<unsigned char[]> fileBack(split.GetFileCheckParametrs());
  EXPECT_EQ(Bytes(preBlock.get()), Bytes(preBack.get()));
  EXPECT_EQ(Bytes(fileBlock.get()), Bytes(fileBack.get()));

  // The context's way: the split keeps the block it is handed.
  Split other(nullptr);
  other.SetFileCheckParametrs(fileBack.release());
  std::unique_ptr<unsigned char[]> again(other.GetFileCheckParametrs());
  EXPECT_EQ(Bytes(fileBlock.get()), Bytes(again.get()));
}

TEST(SplitBlocks, WrongLengthOrVariantIsRefused) {
  unsigned char file[Split::kParametrsSize] = {};
  Common::StoreLE64(file + 36, 1000);
  file[52] = Split::kOwnExtent;
  std::unique_ptr<unsigned char[]> good(CreateBlockParams(file, sizeof file));
  Split split(nullptr);
  split.SetFileCheckParametrs(static_cast<const unsigned char*>(good.get()));
  ASSERT_EQ(1000u, split.GetOriginalPartitionSize());

  file[52] = 3;
  Common::StoreLE64(file + 36, 5);
  std::unique_ptr<unsigned char[]> badVariant(CreateBlockParams(file, sizeof file));
  split.SetFileCheckParametrs(static_cast<const unsigned char*>(badVariant.get()));
  EXPECT_EQ(1000u, split.GetOriginalPartitionSize());
  EXPECT_EQ(0u, split.GetVariant());

  for (const unsigned int length : {4u, 41u, 57u, 59u, 77u}) {
    SCOPED_TRACE(length);
    std::unique_ptr<unsigned char[]> shortBlock(new unsigned char[length]());
    Common::StoreLE32(shortBlock.get(), length);
    split.SetFileCheckParametrs(static_cast<const unsigned char*>(shortBlock.get()));
    EXPECT_EQ(1000u, split.GetOriginalPartitionSize());
    if (length != 77) {
      split.SetPreCheckParametrs(static_cast<const unsigned char*>(shortBlock.get()));
      EXPECT_EQ(0u, split.GetPrecheck(0).usedSource);
    }
  }
}

// The final border: the source keeps its minimum plus its share of the
// rest, never below its minimum nor above the original less the target's.
TEST(SplitBorder, FinalSourceSize) {
  struct Row {
    unsigned long long original, ms, mt;
    double share;
    unsigned long long expected;
  } rows[] = {
      {1000, 100, 100, 0.5, 500},
      {1000, 100, 100, 0.0, 100},
      {1000, 100, 100, 1.0, 900},
      {1000, 600, 600, 0.5, 600},  // both minimums do not fit: the source's
      // 8 TiB in sectors: in single precision the room (2^34 + 1025)
      // rounds up to 2^34 + 2048 and the source would end past the disk
      // area, leaving the target less than nothing.
      {17179869184ull + 1027, 1, 1, 1.0, 17179869184ull + 1026},
      {17179869184ull + 1027, 1, 1, 0.5, 1 + (17179869184ull + 1025) / 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.original);
    const unsigned long long ns = Split::FinalSourceSize(row.original, row.ms, row.mt, row.share);
    EXPECT_EQ(row.expected, ns);
    if (row.ms + row.mt < row.original) {
      EXPECT_GE(ns, row.ms);
      EXPECT_GE(row.original - ns, row.mt);
    }
  }
}

TEST(SplitBorder, EmulatedSourceSize) {
  const unsigned long long a = 0x800000 / 512;  // 8 MiB in sectors
  // Plain share.
  EXPECT_EQ(1000u + (10000 - 2000) / 2, Split::EmulatedSourceSize(10000, 1000, 1000, 0.5, 512));
  // Used sizes exceed the original: the region is s + t, the source gets
  // s, less 8 MiB when s is above 8 MiB and t at most 8 MiB.
  const unsigned long long s = 3 * a;
  const unsigned long long t = a / 2;
  const unsigned long long n = Split::EmulatedSourceSize(s + t, s, t, 0.5, 512);
  EXPECT_LE(n, s + t - t);
  EXPECT_GE(s + t - n, t);
  // Share 0 and 1 stay within both sides' needs.
  EXPECT_EQ(1000u, Split::EmulatedSourceSize(10000, 1000, 1000, 0.0, 512));
  EXPECT_EQ(9000u, Split::EmulatedSourceSize(10000, 1000, 1000, 1.0, 512));
}

}  // namespace
