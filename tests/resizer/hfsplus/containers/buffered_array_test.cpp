// Buffered arrays: the edge cases of slot reuse, insertion and clearing, a
// random model run against a vector with the invariants after every step
// (elements never move in memory; the buffers held follow the largest count
// since the last Clear), and allocation failure in every growing step.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "resizer/errors.h"
#include "resizer/hfsplus/area_limits.h"
#include "resizer/hfsplus/containers/buffered_array.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/hfsplus/containers/alloc_hooks.h"
#include "tests/resizer/hfsplus/containers/buffered_check.h"
#include "tests/resizer/hfsplus/containers/fail_each.h"

namespace buffered_array_test {

using ContainersTest::CheckBuffered;
using ContainersTest::FailEachAllocation;
using resizer::hfsplus::AreaWithOffset;
using resizer::hfsplus::BufferedArray;

struct Item {
  unsigned int a = 0;
  unsigned short b = 0;
  bool operator==(const Item&) const = default;
};
const auto kSame = [](const Item& x, const Item& y) { return x == y; };

template <typename I>
std::vector<Item> Fill(BufferedArray<Item, I, I>& array, unsigned n, unsigned base = 0) {
  std::vector<Item> model;
  for (unsigned v = 0; v < n; ++v) {
    array.Add(Item{base + v, 1});
    model.push_back(Item{base + v, 1});
  }
  return model;
}

TEST(BufferedArray, SlotsAreReusedAndBuffersComeOneAtATime) {
  resizer::NewHandler scope;
  BufferedArray<Item, unsigned int, unsigned int> array(3);
  EXPECT_EQ(array.Count(), 0u);
  EXPECT_EQ(array.StorageOf().BufferCount(), 1u);

  array.Add(Item{0, 0});
  EXPECT_EQ(array.StorageOf().PlaceAt(0).array, 0u);
  EXPECT_EQ(array.StorageOf().PlaceAt(0).item, 0u);
  std::vector<Item> model{{0, 0}};
  for (unsigned v = 1; v < 4; ++v) {
    array.Add(Item{v, 0});
    model.push_back(Item{v, 0});
  }
  EXPECT_EQ(array.StorageOf().BufferCount(), 2u);
  EXPECT_EQ(array.StorageOf().PlaceAt(3).array, 1u);
  Item* const third = &array[3];

  array.Delete(0);
  model.erase(model.begin());
  array.Add(Item{9, 9});
  model.push_back(Item{9, 9});
  CheckBuffered(array, model, kSame);
  EXPECT_EQ(array.StorageOf().BufferCount(), 2u);
  EXPECT_EQ(array.StorageOf().PlaceAt(3).array, 0u) << "the freed slot 0 of buffer 0 is taken first";
  EXPECT_EQ(array.StorageOf().PlaceAt(3).item, 0u);
  EXPECT_EQ(&array[2], third) << "elements stay where they are";

  array.Split(0, Item{7, 7});
  model.insert(model.begin(), Item{7, 7});
  CheckBuffered(array, model, kSame);
  EXPECT_EQ(array.StorageOf().BufferCount(), 2u);

  // Split at Count() is Add's job: refused, nothing changed.
  EXPECT_INTERNAL(array.Split(array.Count(), Item{1, 1}), "Internal error: Index of the array item is out of order");
  EXPECT_INTERNAL(array.Delete(array.Count()), "Internal error: Index of the array item is out of order");
  EXPECT_INTERNAL(array[array.Count()], "Internal error: Index of the array item is out of order");
  CheckBuffered(array, model, kSame);

  array.Clear();
  model.clear();
  CheckBuffered(array, model, kSame);
  EXPECT_EQ(array.StorageOf().BufferCount(), 0u);
  array.Add(Item{5, 5});
  model.push_back(Item{5, 5});
  CheckBuffered(array, model, kSame);
  EXPECT_EQ(array.StorageOf().BufferCount(), 1u);

  // The only element deleted: the buffer stays.
  array.Delete(0);
  model.clear();
  CheckBuffered(array, model, kSame);
  EXPECT_EQ(array.StorageOf().BufferCount(), 1u);

  EXPECT_INTERNAL((BufferedArray<Item, unsigned int, unsigned int>(0)), "Internal error: Cannot construct object");
}

TEST(BufferedArray, InsertAtTheLastEntryOfAFullPoolArrayCarriesItOn) {
  resizer::NewHandler scope;
  for (unsigned n : {3u, 6u}) {  // the carry goes to a new pool array, or into the next one
    SCOPED_TRACE(n);
    BufferedArray<Item, unsigned short, unsigned short> array(3);
    std::vector<Item> model = Fill(array, n);
    if (n == 6) {
      array.Delete(5);
      model.pop_back();
    }
    array.Split(2, Item{50, 5});
    model.insert(model.begin() + 2, Item{50, 5});
    CheckBuffered(array, model, kSame);
  }
}

TEST(BufferedArray, UnsignedCharInstanceHoldsAtMost255) {
  resizer::NewHandler scope;
  BufferedArray<AreaWithOffset, unsigned char, unsigned char> array(3);
  AreaWithOffset area;
  for (unsigned v = 0; v < 255; ++v) {
    area.limits = {v + 1, v + 1};
    area.offset = v;
    array.Add(area);
  }
  EXPECT_EQ(array.Count(), 255u);
  EXPECT_EQ(array.StorageOf().BufferCount(), 85u);
  EXPECT_INTERNAL(array.Add(area), "Internal error: Index of the array item is out of order");
  EXPECT_INTERNAL(array.Split(0, area), "Internal error: Index of the array item is out of order");
  EXPECT_EQ(array.Count(), 255u);
  EXPECT_EQ(array.StorageOf().BufferCount(), 85u);
  EXPECT_EQ(array[254].offset, 254u);
}

template <typename I>
class BufferedModel : public ::testing::Test {};
using IndexTypes = ::testing::Types<unsigned char, unsigned short, unsigned int>;
TYPED_TEST_SUITE(BufferedModel, IndexTypes);

// Random add, split, delete, overwrite and clear against a vector, with each
// element's address remembered: it must never change while the element is
// held. The buffers held must be the largest count since the last Clear
// over the capacity, rounded up (one buffer before the first Clear).
TYPED_TEST(BufferedModel, RandomRunsMatchAVector) {
  using I = TypeParam;
  resizer::NewHandler scope;
  const unsigned limit = std::numeric_limits<I>::max();
  for (unsigned capacity : {1u, 2u, 3u, 7u, 64u}) {
    SCOPED_TRACE(capacity);
    std::mt19937 random(capacity * 7919u + sizeof(I));
    BufferedArray<Item, I, I> array(static_cast<I>(capacity));
    std::vector<Item> model;
    std::vector<Item*> where;
    unsigned highest = 0;
    bool cleared = false;
    for (unsigned step = 0; step < 2500; ++step) {
      const unsigned r = random() % 100;
      const Item v{static_cast<unsigned>(random()), static_cast<unsigned short>(step)};
      if (r < 40) {
        if (model.size() == limit) {
          EXPECT_INTERNAL(array.Add(v), "Internal error: Index of the array item is out of order");
        } else {
          array.Add(v);
          model.push_back(v);
          where.push_back(&array[static_cast<I>(model.size() - 1)]);
        }
      } else if (r < 65 && !model.empty() && model.size() < limit) {
        const unsigned at = random() % model.size();
        array.Split(static_cast<I>(at), v);
        model.insert(model.begin() + at, v);
        where.insert(where.begin() + at, &array[static_cast<I>(at)]);
      } else if (r < 95 && !model.empty()) {
        const unsigned at = random() % model.size();
        array.Delete(static_cast<I>(at));
        model.erase(model.begin() + at);
        where.erase(where.begin() + at);
      } else if (r < 99 && !model.empty()) {
        const unsigned at = random() % model.size();
        array[static_cast<I>(at)] = v;
        model[at] = v;
      } else {
        array.Clear();
        model.clear();
        where.clear();
        highest = 0;
        cleared = true;
      }
      highest = std::max<unsigned>(highest, static_cast<unsigned>(model.size()));
      ASSERT_NO_FATAL_FAILURE(CheckBuffered(array, model, kSame)) << "step " << step;
      for (std::size_t k = 0; k < where.size(); ++k) ASSERT_EQ(&array[static_cast<I>(k)], where[k]) << "moved " << k;
      const unsigned buffers = std::max((highest + capacity - 1) / capacity, cleared ? 0u : 1u);
      ASSERT_EQ(array.StorageOf().BufferCount(), buffers) << "step " << step;
    }
  }
}

// Every allocation of Add and Split is failed in turn: at a buffer border
// (a new buffer, its slot bitmap and new pool arrays for the places and the
// pointers) and inside a buffer with room but full pool arrays.
TEST(BufferedArray, AFailedAllocationLeavesTheArrayAsItWas) {
  for (unsigned n : {3u, 6u, 7u}) {
    SCOPED_TRACE(n);
    resizer::NewHandler scope;
    BufferedArray<Item, unsigned short, unsigned short> array(3);
    std::vector<Item> model = Fill(array, n);
    if (n == 7) {  // a freed slot in buffer 0, while the pool arrays are full
      array.Delete(0);
      model.erase(model.begin());
    }
    const unsigned buffers = array.StorageOf().BufferCount();
    const auto unchanged = [&] {
      CheckBuffered(array, model, kSame);
      EXPECT_EQ(array.StorageOf().BufferCount(), buffers);
    };
    const unsigned adds = FailEachAllocation([&] { array.Add(Item{99, 9}); }, unchanged);
    model.push_back(Item{99, 9});
    CheckBuffered(array, model, kSame);
    array.Delete(static_cast<unsigned short>(model.size() - 1));
    model.pop_back();
    EXPECT_GE(adds, n == 7 ? 2u : 3u) << "pool arrays, and a buffer with its bitmap at a border";

    const unsigned before = array.StorageOf().BufferCount();
    const auto same = [&] {
      CheckBuffered(array, model, kSame);
      EXPECT_EQ(array.StorageOf().BufferCount(), before);
    };
    FailEachAllocation([&] { array.Split(1, Item{88, 8}); }, same);
    model.insert(model.begin() + 1, Item{88, 8});
    CheckBuffered(array, model, kSame);
  }
}

TEST(BufferedArray, MemoryIsTakenOnlyWhenEveryBufferIsFull) {
  resizer::NewHandler scope;
  BufferedArray<Item, unsigned int, unsigned int> array(4);
  std::vector<Item> model = Fill(array, 8);
  // Churn below the high mark: no allocation at all.
  const unsigned long long before = ContainersTest::Allocations();
  for (unsigned round = 0; round < 50; ++round) {
    array.Delete(round % 7);
    array.Split(round % 6, Item{round, 2});
  }
  EXPECT_EQ(ContainersTest::Allocations(), before);
  EXPECT_EQ(array.StorageOf().BufferCount(), 2u);
}

}  // namespace
