// The mapped arrays of streams held whole and of pieces: short arrays come
// from the heap, longer ones are whole pages, a kept mapping serves the
// next array it fits without wasting half of itself, what is kept stays
// within its bounds, and an array grows in place with its bytes.

#include "common/pipeline/mapped_arrays.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace mapped_arrays_test { namespace {

using Common::MappedArrays;
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

MappedArrays::Limits TestLimits() { return MappedArrays::Limits{512 * kKiB, 4 * kMiB, 6 * kMiB, 3}; }

TEST(MappedArrays, ServesShortArraysFromTheHeapAndLongerOnesInWholePages) {
  MappedArrays arrays(TestLimits());
  struct Case {
    unsigned long asked;
    unsigned long capacity;
  };
  const Case cases[] = {{1, 1}, {512 * kKiB, 512 * kKiB}, {512 * kKiB + 1, 512 * kKiB + 4096}, {kMiB + 100, kMiB + 4096}};
  for (const Case& c : cases) {
    unsigned long size = c.asked;
    Common::auto_ptr_array<unsigned char> array = arrays.Allocate(size);
    ASSERT_TRUE(array) << c.asked;
    EXPECT_EQ(size, c.capacity) << c.asked;
    std::memset(array.get(), 0x5A, size);
    arrays.Release(std::move(array), size);
  }
  // The short ones went with their handles; the two mapped ones are kept.
  EXPECT_EQ(arrays.KeptBytes(), 512 * kKiB + 4096 + kMiB + 4096);
}

TEST(MappedArrays, AKeptMappingServesTheNextArrayItFitsWithoutWastingHalf) {
  MappedArrays arrays(TestLimits());
  unsigned long size = 2 * kMiB;
  Common::auto_ptr_array<unsigned char> first = arrays.Allocate(size);
  unsigned char* const at = first.get();
  arrays.Release(std::move(first), size);
  ASSERT_EQ(arrays.KeptBytes(), 2 * kMiB);
  // Less than half of it: a new mapping, the kept one stays.
  unsigned long small = 900 * kKiB;
  Common::auto_ptr_array<unsigned char> other = arrays.Allocate(small);
  EXPECT_NE(other.get(), at);
  EXPECT_EQ(arrays.KeptBytes(), 2 * kMiB);
  // More than half of it: the kept one, at its whole capacity.
  unsigned long fits = 1536 * kKiB;
  Common::auto_ptr_array<unsigned char> reused = arrays.Allocate(fits);
  EXPECT_EQ(reused.get(), at);
  EXPECT_EQ(fits, 2 * kMiB);
  EXPECT_EQ(arrays.KeptBytes(), 0u);
  arrays.Release(std::move(other), small);
  arrays.Release(std::move(reused), fits);
}

// Dropping what is kept unmaps it, and an array given back after is
// unmapped rather than kept; arrays out at the drop still go back.
TEST(MappedArrays, AfterADropItKeepsNothingAndArraysStillGoBack) {
  MappedArrays arrays(TestLimits());
  unsigned long keptSize = kMiB, outSize = 2 * kMiB;
  Common::auto_ptr_array<unsigned char> kept = arrays.Allocate(keptSize);
  Common::auto_ptr_array<unsigned char> out = arrays.Allocate(outSize);
  ASSERT_TRUE(kept && out);
  arrays.Release(std::move(kept), keptSize);
  ASSERT_EQ(arrays.KeptBytes(), kMiB);
  arrays.DropKept();
  EXPECT_EQ(arrays.KeptBytes(), 0u);
  std::memset(out.get(), 0x5A, outSize);
  arrays.Release(std::move(out), outSize);
  EXPECT_EQ(arrays.KeptBytes(), 0u);
  unsigned long again = kMiB;
  Common::auto_ptr_array<unsigned char> fresh = arrays.Allocate(again);
  ASSERT_TRUE(fresh);
  std::memset(fresh.get(), 0x5A, again);
  arrays.Release(std::move(fresh), again);
  EXPECT_EQ(arrays.KeptBytes(), 0u);
}

TEST(MappedArrays, KeepsNoMoreThanItsBytesCountAndLongestAllow) {
  MappedArrays arrays(TestLimits());
  std::vector<std::pair<Common::auto_ptr_array<unsigned char>, unsigned long>> out;
  for (const unsigned long asked : {5 * kMiB, 2 * kMiB, 2 * kMiB, 2 * kMiB, kMiB, kMiB}) {
    unsigned long size = asked;
    out.emplace_back(arrays.Allocate(size), size);
    ASSERT_TRUE(out.back().first);
  }
  for (auto& [array, size] : out) arrays.Release(std::move(array), size);
  // 5 MiB is longer than the longest kept; three of 2 MiB fill 6 MiB, so
  // the 1 MiB ones are unmapped.
  EXPECT_EQ(arrays.KeptBytes(), 6 * kMiB);
  MappedArrays fewer(MappedArrays::Limits{512 * kKiB, 4 * kMiB, 64 * kMiB, 3});
  for (int i = 0; i < 5; ++i) {
    unsigned long size = kMiB;
    out[static_cast<std::size_t>(i)] = {fewer.Allocate(size), size};
  }
  for (int i = 0; i < 5; ++i) fewer.Release(std::move(out[static_cast<std::size_t>(i)].first), out[static_cast<std::size_t>(i)].second);
  EXPECT_EQ(fewer.KeptBytes(), 3 * kMiB);
}

TEST(MappedArrays, GrowsAMappedArrayWithItsBytesAndLeavesHeapArraysToTheCaller) {
  MappedArrays arrays(TestLimits());
  unsigned long size = kMiB;
  Common::auto_ptr_array<unsigned char> array = arrays.Allocate(size);
  for (unsigned long i = 0; i < size; ++i) array[i] = static_cast<unsigned char>(i * 7);
  unsigned long grown = 3 * kMiB + 1;
  ASSERT_TRUE(arrays.Extend(array, size, grown));
  EXPECT_EQ(grown, 3 * kMiB + 4096);
  for (unsigned long i = 0; i < size; ++i) ASSERT_EQ(array[i], static_cast<unsigned char>(i * 7)) << i;
  array[grown - 1] = 1;
  arrays.Release(std::move(array), grown);

  unsigned long heap = 4096;
  Common::auto_ptr_array<unsigned char> small = arrays.Allocate(heap);
  unsigned long wanted = kMiB;
  EXPECT_FALSE(arrays.Extend(small, heap, wanted));
  EXPECT_EQ(wanted, kMiB);
  ASSERT_TRUE(small);
  arrays.Release(std::move(small), heap);
}

TEST(MappedArrays, ArraysPassBetweenThreads) {
  MappedArrays arrays(TestLimits());
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&arrays, t] {
      for (int i = 0; i < 200; ++i) {
        unsigned long size = kMiB + static_cast<unsigned long>((t * 200 + i) % 5) * 64 * kKiB;
        Common::auto_ptr_array<unsigned char> array = arrays.Allocate(size);
        ASSERT_TRUE(array);
        array[0] = static_cast<unsigned char>(t);
        array[size - 1] = static_cast<unsigned char>(i);
        arrays.Release(std::move(array), size);
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(arrays.KeptBytes(), 6 * kMiB);
}

} }  // namespace mapped_arrays_test
