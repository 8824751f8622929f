// Memory stays with the fixed capacities: counted allocations show that a
// pool allocates only when it opens an array (the array and its storage,
// plus a table one slot larger when no spare slot is left), that inserting
// and deleting in the middle allocate nothing, and that a slot buffer and a
// memory buffer allocate only when built.

#include <gtest/gtest.h>

#include "resizer/hfsplus/containers/pointers_pool.h"
#include "resizer/hfsplus/containers/pool.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/hfsplus/containers/alloc_hooks.h"

namespace bounded_memory_test {

using ContainersTest::Allocations;
using resizer::hfsplus::ArrayAndItemIndexPair;
using resizer::hfsplus::DataPool;
using resizer::hfsplus::TemplateBuffer;

using Pair = ArrayAndItemIndexPair<unsigned int, unsigned int>;

TEST(BoundedMemory, PoolsAllocateOnlyWhenTheyOpenAnArray) {
  DataPool<Pair, unsigned int> pool(64);
  // Five arrays, the last not full: at an array border a split opens an
  // array and the following delete frees it again.
  constexpr unsigned int kElements = 64 * 4 + 54;
  for (unsigned int k = 0; k < kElements; ++k) {
    const unsigned long long before = Allocations();
    pool.Add(Pair{k, k});
    const unsigned long long made = Allocations() - before;
    // A new array is its object and its storage, and the table grows by one.
    EXPECT_EQ(made, k % 64 == 0 && k > 0 ? 3u : 0u) << "element " << k;
  }
  EXPECT_EQ(pool.ArrayCount(), 5u);
  const unsigned long long before = Allocations();
  for (unsigned int k = 0; k < 1000; ++k) {
    pool.Split(100 + k % 150, Pair{k, 0});
    pool.Delete(200 - k % 150);
  }
  EXPECT_EQ(Allocations(), before) << "middle inserts and deletes allocated";
  // Clear keeps the table: refilling opens arrays without rebuilding it.
  pool.Clear();
  const unsigned long long refill = Allocations();
  for (unsigned int k = 0; k < kElements; ++k) pool.Add(Pair{k, k});
  EXPECT_EQ(Allocations() - refill, 4u * 2u);
  EXPECT_EQ(pool.ArraySlots(), 5u);
}

TEST(BoundedMemory, BuffersAllocateOnlyWhenBuilt) {
  const unsigned long long before = Allocations();
  TemplateBuffer<unsigned char, Pair> buffer(200);
  EXPECT_EQ(Allocations() - before, 2u);  // elements and the occupancy bitmap
  const unsigned long long built = Allocations();
  for (int round = 0; round < 3; ++round) {
    while (!buffer.IsFull()) buffer.New();
    for (unsigned char slot = 0; slot < 200; slot += 3) buffer.Delete(slot);
  }
  EXPECT_EQ(Allocations(), built);
}

// A bitmap that disagrees with the count (every slot marked used while the
// count says there is room) is refused before anything is written.
TEST(BoundedMemory, SlotBufferRefusesAnInconsistentBitmap) {
  TemplateBuffer<unsigned char, Pair> buffer(10);
  buffer.New();
  buffer.slots.SetRange(0, 10, true);
  EXPECT_INTERNAL(buffer.New(), "Internal error: invalid bitmap index");
  EXPECT_EQ(buffer.count, 1);
}

}  // namespace
