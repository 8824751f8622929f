#pragma once

// Checks a BufferedArray against a vector model: the count, the places and
// the element pointers agree (entry k of the pointers is the slot that place
// k names, and no slot is named twice), every buffer's count equals its set
// slot bits, the sum of those equals the count, free slots read as zero
// bytes, and each element equals the model's.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "resizer/hfsplus/containers/buffered_array.h"

namespace ContainersTest {

template <typename T, typename I, typename Eq>
void CheckBuffered(const resizer::hfsplus::BufferedArray<T, I, I>& array, const std::vector<T>& model, Eq equal) {
  ASSERT_EQ(array.Count(), model.size());
  const auto& storage = array.StorageOf();
  ASSERT_EQ(storage.PlaceCount(), model.size());
  unsigned long long inBuffers = 0;
  for (unsigned long long b = 0; b < storage.BufferCount(); ++b) {
    const auto& buffer = storage.BufferAt(static_cast<I>(b));
    ASSERT_EQ(buffer.capacity, storage.bufferCapacity);
    unsigned long long bits = 0;
    for (unsigned long long s = 0; s < buffer.capacity; ++s) {
      if (buffer.slots.Get(s)) {
        ++bits;
      } else {
        unsigned char zero[sizeof(T)] = {};
        ASSERT_EQ(std::memcmp(&buffer.items[s], zero, sizeof zero), 0) << "free slot " << s << " of buffer " << b;
      }
    }
    ASSERT_EQ(bits, buffer.count) << "buffer " << b;
    inBuffers += buffer.count;
  }
  ASSERT_EQ(inBuffers, model.size());
  std::set<std::pair<unsigned, unsigned>> named;
  for (std::size_t k = 0; k < model.size(); ++k) {
    const auto place = storage.PlaceAt(static_cast<I>(k));
    ASSERT_TRUE(named.insert({place.array, place.item}).second) << "slot named twice at " << k;
    ASSERT_EQ(array.PointerAt(static_cast<I>(k)), storage.SlotOf(place)) << "element " << k;
    ASSERT_TRUE(equal(array[static_cast<I>(k)], model[k])) << "element " << k;
  }
}

}  // namespace ContainersTest
