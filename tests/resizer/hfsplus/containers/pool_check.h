#pragma once

// Compares a pool with a vector model: the element count, the invariant
// (every array but the last full; the last non-empty unless it is array 0),
// each element at its computed position, and zero bytes in every free slot.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ContainersTest {

template <typename PoolType, typename T>
void CheckPool(const PoolType& pool, const std::vector<T>& model) {
  ASSERT_EQ(pool.Size(), model.size());
  ASSERT_GE(pool.ArrayCount(), 1u);
  ASSERT_GE(pool.ArraySlots(), pool.ArrayCount());
  const unsigned long long perArray = pool.ItemsPerArray();
  for (unsigned long long a = 0; a < pool.ArrayCount(); ++a) {
    const auto& array = pool.ArrayAt(static_cast<decltype(pool.ArrayCount())>(a));
    ASSERT_EQ(array.capacity, perArray);
    ASSERT_FALSE(array.hasCarry);
    if (a + 1 < pool.ArrayCount()) {
      ASSERT_EQ(array.count, perArray) << "array " << a << " is not full";
    } else if (a > 0) {
      ASSERT_GT(array.count, 0u) << "empty last array " << a;
    }
    for (unsigned long long p = array.count; p < perArray; ++p) {
      unsigned char zero[sizeof(array.items[0])] = {};
      ASSERT_EQ(std::memcmp(&array.items[p], zero, sizeof zero), 0) << "free slot " << p << " of array " << a;
    }
  }
  for (std::size_t i = 0; i < model.size(); ++i) {
    const auto pos = pool.CalculatePosition(static_cast<decltype(pool.ArrayCount())>(i));
    ASSERT_EQ(pos.array, i / perArray);
    ASSERT_EQ(pos.item, i % perArray);
    ASSERT_TRUE(pool.ArrayAt(pos.array).items[pos.item] == model[i]) << "element " << i;
  }
}

}  // namespace ContainersTest
