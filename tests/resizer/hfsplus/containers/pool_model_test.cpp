// Pools against a std::vector model: long random runs of add, split, delete
// and clear over the three index types and several array capacities, with
// the invariant (every array but the last full, the last non-empty unless it
// is the first), the element count, the addressing and the zero-filled free
// slots checked after every step; then the bounds of the index type.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "resizer/hfsplus/containers/pointers_pool.h"
#include "resizer/hfsplus/containers/pool.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/hfsplus/containers/pool_check.h"

namespace pool_model_test {

using resizer::hfsplus::ArrayAndItemIndexPair;
using resizer::hfsplus::ArrayOfPointers;
using resizer::hfsplus::DataPool;
using resizer::hfsplus::DontFreePointers;

constexpr const char* kOrder = "Internal error: Index of the array item is out of order";

template <typename Index>
class PoolModel : public ::testing::Test {};
using IndexTypes = ::testing::Types<unsigned char, unsigned short, unsigned int>;
TYPED_TEST_SUITE(PoolModel, IndexTypes);

TYPED_TEST(PoolModel, RandomRunsMatchAVector) {
  using Index = TypeParam;
  using Pair = ArrayAndItemIndexPair<Index, Index>;
  // The largest element count kept below the index type's bound.
  const unsigned long long bound = std::min<unsigned long long>(std::numeric_limits<Index>::max(), 600);
  for (Index capacity : {Index(1), Index(2), Index(7), Index(255)}) {
    SCOPED_TRACE(static_cast<unsigned>(capacity));
    std::mt19937 random(capacity * 7919u + sizeof(Index));
    DataPool<Pair, Index> pool(capacity);
    std::vector<Pair> model;
    // A borrowing pointer array over the model's own values, kept in the
    // same order, so both kinds of pool run the same sequence.
    std::vector<Pair> values(4000);
    ArrayOfPointers<Pair, Index, DontFreePointers> pointers(capacity);
    std::vector<Pair*> pointerModel;
    for (int step = 0; step < 3000; ++step) {
      const unsigned op = random() % 100;
      Pair value{static_cast<Index>(random()), static_cast<Index>(step)};
      values[static_cast<std::size_t>(step)] = value;
      Pair* pointer = &values[static_cast<std::size_t>(step)];
      if (op < 40 && model.size() < bound) {
        pool.Add(value);
        model.push_back(value);
        pointers.Add(pointer);
        pointerModel.push_back(pointer);
      } else if (op < 70 && !model.empty() && model.size() < bound) {
        const Index at = static_cast<Index>(random() % model.size());
        pool.Split(at, value);
        model.insert(model.begin() + at, value);
        pointers.Split(at, pointer);
        pointerModel.insert(pointerModel.begin() + at, pointer);
      } else if (op < 99 && !model.empty()) {
        // Front deletions as a queue uses them, else anywhere.
        const Index at = op < 80 ? Index(0) : static_cast<Index>(random() % model.size());
        pool.Delete(at);
        model.erase(model.begin() + at);
        pointers.Delete(at);
        pointerModel.erase(pointerModel.begin() + at);
      } else if (op == 99) {
        pool.Clear();
        model.clear();
        pointers.Clear();
        pointerModel.clear();
      }
      ASSERT_NO_FATAL_FAILURE(ContainersTest::CheckPool(pool, model));
      ASSERT_NO_FATAL_FAILURE(ContainersTest::CheckPool(pointers.Pointers(), pointerModel));
      ASSERT_EQ(pointers.Count(), pointerModel.size());
    }
  }
}

TEST(Pool, EdgeCasesOfGrowthSplitAndDelete) {
  DataPool<unsigned int, unsigned short> pool(3);
  EXPECT_INTERNAL(pool.CalculatePosition(0), kOrder);
  EXPECT_INTERNAL(pool.Split(0, 1), kOrder);
  for (unsigned int v = 0; v < 4; ++v) pool.Add(v);
  EXPECT_EQ(pool.ArrayCount(), 2);
  auto pos = pool.CalculatePosition(3);
  EXPECT_EQ(pos.array, 1);
  EXPECT_EQ(pos.item, 0);
  // A split at the element count is an append, which is Add's.
  EXPECT_INTERNAL(pool.Split(4, 9), kOrder);
  pool.Delete(0);
  EXPECT_EQ(pool.ArrayCount(), 1);
  EXPECT_EQ(pool.At(2), 3u);
  // Clear keeps the table; growth then reuses its slots.
  for (unsigned int v = 0; v < 20; ++v) pool.Add(v);
  const unsigned short slots = pool.ArraySlots();
  pool.Clear();
  EXPECT_EQ(pool.ArrayCount(), 1);
  EXPECT_EQ(pool.ArraySlots(), slots);
  for (unsigned int v = 0; v < 20; ++v) pool.Add(v);
  EXPECT_EQ(pool.ArraySlots(), slots);
  using SmallPool = DataPool<int, unsigned char>;
  EXPECT_INTERNAL(SmallPool empty(0), "Internal error: Cannot construct object");
}

// The element count and the array count stay within the index type, and an
// index past the count is refused, all before anything changes.
TEST(Pool, BoundsOfTheIndexType) {
  for (unsigned char capacity : {1, 2, 7, 255}) {
    SCOPED_TRACE(static_cast<unsigned>(capacity));
    DataPool<unsigned int, unsigned char> pool(capacity);
    std::vector<unsigned int> model;
    for (unsigned int v = 0; v < 255; ++v) {
      pool.Add(v);
      model.push_back(v);
    }
    EXPECT_INTERNAL(pool.Add(1000), kOrder);
    EXPECT_INTERNAL(pool.Split(0, 1000), kOrder);
    EXPECT_INTERNAL(pool.Delete(255), kOrder);
    EXPECT_INTERNAL(pool.At(255), kOrder);
    // One-slot arrays: 255 of them, the most the table may hold.
    if (capacity == 1) EXPECT_INTERNAL(pool.GrowArray(), kOrder);
    ContainersTest::CheckPool(pool, model);
  }
  ArrayOfPointers<int, unsigned char, DontFreePointers> pointers(1);
  int value = 0;
  for (int k = 0; k < 255; ++k) pointers.Add(&value);
  EXPECT_INTERNAL(pointers.Add(&value), kOrder);
  EXPECT_INTERNAL(pointers[255], kOrder);
  EXPECT_INTERNAL(pointers.Delete(255), kOrder);
  EXPECT_INTERNAL(pointers.Split(255, &value), kOrder);
  EXPECT_INTERNAL(pointers.Add(nullptr), "Internal error: Pointer has NULL value");
  EXPECT_INTERNAL(pointers.Split(0, nullptr), "Internal error: Pointer has NULL value");
  EXPECT_EQ(pointers.Count(), 255);
}

}  // namespace
