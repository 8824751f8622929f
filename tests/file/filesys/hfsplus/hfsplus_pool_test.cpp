#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "common/error.h"
#include "file/filesys/hfsplus/hfsplus_pool.h"
#include "testing/thrown_code.h"

namespace hfsplus_pool_test {

using namespace hfsplus;

using Testing::CodeOf;

template <class P>
std::vector<unsigned int> Contents(P& pool) {
  std::vector<unsigned int> out;
  for (unsigned int i = 0; i < pool.Size(); ++i) out.push_back(pool.At(i).item);
  return out;
}

// The engine's lower pool names are the imaging side's containers, which
// report a misuse as an internal error.
constexpr unsigned int kInternal = 0x70001;

using Pair = ArrayAndItemIndexPair<unsigned int, unsigned int>;

TEST(HfsEnginePool, GrowsSplitsDeletesAndReusesArrays) {
  DataPool<Pair, unsigned int> pool(4);
  EXPECT_EQ(pool.ArrayCount(), 1u);
  for (unsigned int i = 0; i < 4; ++i) pool.Add(Pair{0, i});
  EXPECT_EQ(pool.ArrayCount(), 1u);
  pool.Add(Pair{0, 4});
  EXPECT_EQ(pool.ArrayCount(), 2u);
  EXPECT_EQ(pool.CalculatePosition(4), (Pair{1, 0}));

  // Split at the last index of a full last array opens a new array.
  for (unsigned int i = 5; i < 8; ++i) pool.Add(Pair{0, i});
  pool.Split(7, Pair{0, 70});
  EXPECT_EQ(pool.Size(), 9u);
  EXPECT_EQ(pool.ArrayCount(), 3u);
  EXPECT_EQ(Contents(pool), (std::vector<unsigned int>{0, 1, 2, 3, 4, 5, 6, 70, 7}));
  for (unsigned int a = 0; a + 1 < pool.ArrayCount(); ++a) EXPECT_EQ(pool.ArrayAt(a).count, 4u);

  // Split and Delete at the element count address no element.
  EXPECT_EQ(CodeOf([&] { pool.Split(9, Pair{}); }), kInternal);
  EXPECT_EQ(CodeOf([&] { pool.Delete(9); }), kInternal);
  EXPECT_EQ(pool.Size(), 9u);

  // Deleting the only element of the last array drops the array from use.
  pool.Delete(8);
  EXPECT_EQ(pool.ArrayCount(), 2u);
  EXPECT_EQ(pool.ArraySlots(), 3u);
  pool.Delete(0);
  EXPECT_EQ(Contents(pool), (std::vector<unsigned int>{1, 2, 3, 4, 5, 6, 70}));
  EXPECT_EQ(pool.ArrayAt(0).count, 4u);
  EXPECT_EQ(pool.ArrayAt(1).count, 3u);

  while (pool.Size() != 0) pool.Delete(0);
  EXPECT_EQ(pool.ArrayCount(), 1u);
  EXPECT_EQ(pool.ArraySlots(), 3u);
  for (unsigned int i = 0; i < 12; ++i) pool.Add(Pair{0, i});
  EXPECT_EQ(pool.ArraySlots(), 3u);
  pool.Clear();
  pool.Add(Pair{0, 1});
  EXPECT_EQ(pool.ArrayCount(), 1u);
  EXPECT_EQ(pool.ArraySlots(), 3u);

  EXPECT_EQ(CodeOf([] { DataPool<Pair, unsigned int> none(0); }), kInternal);
}

TEST(HfsEnginePool, SmallIndexesStopAtTheirLargestCount) {
  DataPool<Pair, unsigned char> pool(8);
  for (unsigned int i = 0; i < 255; ++i) pool.Add(Pair{0, i});
  EXPECT_EQ(CodeOf([&] { pool.Add(Pair{}); }), kInternal);
  EXPECT_EQ(pool.Size(), 255u);
}

struct Counted {
  explicit Counted(int* d) : deaths(d) {}
  virtual ~Counted() { ++*deaths; }
  int* deaths;
};

TEST(HfsEnginePool, OwnershipOfHolders) {
  int deaths = 0;
  {
    ArrayOfPointers<Counted, unsigned int, ObjectsByPointersHolder<Counted, unsigned int>> owning(1);
    for (int i = 0; i < 3; ++i) owning.Add(new Counted(&deaths));
    owning.Delete(1);
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(owning.Count(), 2u);
    // Access at the count is a misuse, not damage.
    EXPECT_EQ(CodeOf([&] { (void)owning[2]; }), kInternal);
  }
  EXPECT_EQ(deaths, 3);

  Counted kept(&deaths);
  {
    ArrayOfPointers<Counted, unsigned int, PointersHolder<Counted, unsigned int>> borrowing(4);
    borrowing.Add(&kept);
    borrowing.Add(&kept);
    borrowing.Delete(0);
    borrowing.Clear();
  }
  EXPECT_EQ(deaths, 3);
}

}  // namespace
