// The merge's own parts that need no disk: the stored blocks (their layout,
// the round trip, a block of the wrong length refused), and the free-space
// rule at its edges.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "da_api/merge_split/merge.h"

namespace merge_test {

using namespace parter_operation;

std::vector<unsigned char> Bytes(const unsigned char* block) {
  return std::vector<unsigned char>(block, block + Common::LoadLE32(block));
}

TEST(MergeBlocks, FileCheckBlockRoundTripsItsBytes) {
  unsigned char record[Merge::kParametrsSize];
  for (unsigned int i = 0; i < sizeof record; ++i) record[i] = static_cast<unsigned char>(i * 7 + 1);
  std::unique_ptr<unsigned char[]> stored(CreateBlockParams(record, sizeof record));
  ASSERT_EQ(41u, Common::LoadLE32(stored.get()));

  Merge merge(nullptr);
  merge.SetFileCheckParametrs(static_cast<const unsigned char*>(stored.get()));
  EXPECT_EQ(Common::LoadLE32(record + 8), merge.NumberCrypted());
  EXPECT_EQ(Common::LoadLE64(record + 20), merge.GetUsedSizePartition());
  EXPECT_EQ(Common::LoadLE64(record + 28), merge.GetNumMovedSectors());
  std::unique_ptr<unsigned char[]> back(merge.GetFileCheckParametrs());
  EXPECT_EQ(Bytes(stored.get()), Bytes(back.get()));

  // Handed in the context's way: owned by the merge.
  Merge other(nullptr);
  other.SetFileCheckParametrs(back.release());
  std::unique_ptr<unsigned char[]> again(other.GetFileCheckParametrs());
  EXPECT_EQ(Bytes(stored.get()), Bytes(again.get()));
}

TEST(MergeBlocks, PreCheckBlockHoldsTheFreeSectors) {
  unsigned char record[8];
  Common::StoreLE64(record, 0x123456789ull);
  std::unique_ptr<unsigned char[]> stored(CreateBlockParams(record, 8));
  ASSERT_EQ(13u, Common::LoadLE32(stored.get()));
  Merge merge(nullptr);
  merge.SetPreCheckParametrs(static_cast<const unsigned char*>(stored.get()));
  EXPECT_EQ(0x123456789ull, merge.GetFreeSectors());
  std::unique_ptr<unsigned char[]> back(merge.GetPreCheckParametrs());
  EXPECT_EQ(Bytes(stored.get()), Bytes(back.get()));
}

// A stored block comes from outside: one whose length field does not fit
// the record is not read, and the values stay.
TEST(MergeBlocks, BlockOfTheWrongLengthIsRefused) {
  unsigned char record[Merge::kParametrsSize] = {};
  Common::StoreLE64(record + 20, 77);
  std::unique_ptr<unsigned char[]> good(CreateBlockParams(record, sizeof record));
  Merge merge(nullptr);
  merge.SetFileCheckParametrs(static_cast<const unsigned char*>(good.get()));
  ASSERT_EQ(77u, merge.GetUsedSizePartition());

  for (const unsigned int length : {0u, 5u, 13u, 40u, 42u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    // Only as many bytes as the length claims, or the 4 of the field when it
    // claims more; a read past them shows under the address sanitizer.
    const unsigned int size = length >= 4 && length < 64 ? length : 4;
    std::unique_ptr<unsigned char[]> shortBlock(new unsigned char[size]);
    std::memset(shortBlock.get(), 0xEE, size);
    Common::StoreLE32(shortBlock.get(), length);
    EXPECT_FALSE(SetBlockParams(shortBlock.get(), record, sizeof record));
    merge.SetFileCheckParametrs(static_cast<const unsigned char*>(shortBlock.get()));
    EXPECT_EQ(77u, merge.GetUsedSizePartition());
    if (length != 5 + 8) {
      merge.SetPreCheckParametrs(static_cast<const unsigned char*>(shortBlock.get()));
      EXPECT_EQ(0u, merge.GetFreeSectors());
    }
  }
  // A null block changes nothing either.
  merge.SetFileCheckParametrs(static_cast<const unsigned char*>(nullptr));
  EXPECT_EQ(77u, merge.GetUsedSizePartition());
}

// The base rule with an empty list: the reserve is one byte.
TEST(MergeFreeSize, EdgesOfTheBaseRule) {
  struct Row {
    unsigned long long bytes;
    bool ok;
    StateOperation state;
  } rows[] = {
      {0, false, kStateNoRoomAtAll},
      {kMinimumFreeBytes - 1, false, kStateNoRoomAtAll},
      {kMinimumFreeBytes, false, kStateFreeShortHalf},
      {kMinimumFreeBytes + 1, true, kStateReady},
      {~0ull, true, kStateReady},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    Merge merge(nullptr);
    EXPECT_EQ(row.ok, merge.MainOperation::CheckFreeSize(row.bytes));
    EXPECT_EQ(row.state, merge.GetStateOperation());
  }
}

TEST(MergeFreeSize, ModeAndFactsAfterConstruction) {
  Merge merge(nullptr);
  EXPECT_EQ(kStateNew, merge.GetStateOperation());
  EXPECT_EQ(prop_merge_start, merge.GetModeForError());
  EXPECT_EQ(3.0, merge.GetPercent());
  merge.SetToPartition(5);
  EXPECT_EQ(5u, merge.SourceId());
  EXPECT_FALSE(merge.IsAdjacent());
}

}  // namespace
