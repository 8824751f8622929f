#include "resizer/bitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "tests/resizer/error_text.h"

namespace bitmap_test {

using ResizerTest::TextOf;

TEST(ResizerBitmap, InitShrinkAndRanges) {
  resizer::Bitmap b;
  b.Init(0, 0);
  EXPECT_EQ(b.Bits(), nullptr);
  b.Init(100, 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b.Bits()[i], 0);
  b.SetRange(5, 5, true);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b.Bits()[i], 0);
  b.SetRange(0, 100, true);
  EXPECT_EQ(b.Bits()[12], 0x0F);  // bits 96..99 only
  EXPECT_EQ(b.Bits()[13], 0);
  EXPECT_INTERNAL(b.SetRange(0, 101, true), "Internal error: invalid bitmap index");
  EXPECT_INTERNAL(b.Get(100), "Internal error: invalid bitmap index");
  b.Shrink(70);
  EXPECT_EQ(b.Count(), 70u);
  EXPECT_EQ(b.Bits()[8], 0x3F);
  for (int i = 9; i < 16; ++i) EXPECT_EQ(b.Bits()[i], 0);
  EXPECT_INTERNAL(b.Shrink(71), "Internal error: Bitmap::Shrink only shrinks");

  resizer::Bitmap w;
  w.Init(128, 0);
  w.SetRange(0, 128, true);
  w.Shrink(64);
  EXPECT_EQ(w.Bits()[8], 0xFF);  // beyond a word boundary nothing is cleared

  b.SetRange(3, 13, false);
  for (unsigned long long i = 0; i < 70; ++i) EXPECT_EQ(b.Get(i), i < 3 || i >= 13) << i;
  resizer::Bitmap c = b;
  EXPECT_EQ(c.Count(), 70u);
  EXPECT_NE(c.Bits(), b.Bits());
  EXPECT_EQ(c.Get(13), true);
}

unsigned long long NaiveFindZero(const std::vector<bool>& bits, unsigned long long start,
                                 unsigned long long skip, unsigned long long limit) {
  for (unsigned long long p = start; p < limit; ++p) {
    bool zero = p >= bits.size() || !bits[p];
    if (zero) {
      if (skip == 0) return p;
      --skip;
    }
  }
  return ~0ull;
}

TEST(ResizerBitmap, FindZeroMatchesAPlainWalk) {
  resizer::Bitmap full;
  full.Init(77, 0);
  full.SetRange(0, 77, true);
  EXPECT_EQ(full.FindZero(0, 0, 100), 77u);
  EXPECT_EQ(full.FindZero(0, 0, 77), ~0ull);
  EXPECT_EQ(full.FindZero(0, ~0ull, ~0ull), ~0ull);

  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const unsigned long long count = rng() % 300;
    resizer::Bitmap b;
    b.Init(count, 0);
    std::vector<bool> ref(count);
    for (unsigned long long i = 0; i < count; ++i) {
      ref[i] = (rng() % 4) != 0;
      b.Set(i, ref[i]);
    }
    const unsigned long long start = rng() % 320, skip = rng() % 40, limit = rng() % 350;
    EXPECT_EQ(b.FindZero(start, skip, limit), NaiveFindZero(ref, start, skip, limit))
        << count << " " << start << " " << skip << " " << limit;
  }
}

TEST(ResizerNumberArray, SizesWidthsAndPacking) {
  EXPECT_EQ(resizer::NumberArray::MemorySizeForBitCount(65, 1), 24u);
  EXPECT_EQ(resizer::NumberArray::MemorySizeForBitCount(64, 1), 16u);
  EXPECT_EQ(resizer::NumberArray::MemorySizeForBitCount(0, 5), 0u);
  EXPECT_EQ(resizer::NumberArray::MemorySizeForBitCount(5, 0), 0u);

  resizer::NumberArray a;
  a.Init(10, 5);
  EXPECT_EQ(a.Width(), 3);
  EXPECT_EQ(resizer::NumberArray::MemorySizeForBitCount(10, 3), 16u);
  EXPECT_INTERNAL(a.Set(0, 6), "Internal error: invalid array value to set");
  EXPECT_INTERNAL(a.Set(10, 1), "Internal error: invalid array index to set");
  EXPECT_INTERNAL((void)a.Get(10), "Internal error: invalid array index to get");
  a.Init(10, 0);
  EXPECT_EQ(a.Width(), 0);
  EXPECT_EQ(a.Words(), nullptr);
  EXPECT_EQ(a.Get(9), 0u);
  a.Set(9, 0);
  resizer::NumberArray empty;
  EXPECT_INTERNAL((void)empty.Get(0), "Internal error: attempt to get element from empty array");
  EXPECT_INTERNAL(empty.Set(0, 0), "Internal error: attempt to set element in empty array");

  // Values that straddle words keep their neighbours intact.
  for (unsigned long long maxValue : {1ull, 7ull, 1000ull, (1ull << 37) - 1, (1ull << 63) - 1}) {
    resizer::NumberArray n;
    const unsigned long long count = 333;
    n.Init(count, maxValue);
    std::mt19937_64 rng(maxValue);
    std::vector<unsigned long long> ref(count);
    for (int pass = 0; pass < 3; ++pass)
      for (unsigned long long i = 0; i < count; ++i) {
        ref[i] = rng() % (maxValue + (maxValue < ~0ull ? 1 : 0));
        if (maxValue == (1ull << 63) - 1) ref[i] = rng() >> 1;
        n.Set(i, ref[i]);
      }
    for (unsigned long long i = 0; i < count; ++i) ASSERT_EQ(n.Get(i), ref[i]) << maxValue << " " << i;
  }
}

TEST(ResizerCompactMap, AppendSortFindAndLimits) {
  EXPECT_EQ(resizer::CompactMap::Sqrt(8), 3u);
  EXPECT_EQ(resizer::CompactMap::Sqrt(4), 2u);
  EXPECT_EQ(resizer::CompactMap::Sqrt(3), 2u);
  EXPECT_EQ(resizer::CompactMap::Sqrt(0), 0u);

  resizer::CompactMap none(0, 10, 10);
  EXPECT_INTERNAL(none.Append(1, 1), "Internal error: size limit exceeded");
  EXPECT_EQ(none.Size(), 0u);

  resizer::CompactMap valuesOnly(5, 0, 100);
  for (unsigned long long v = 5; v > 0; --v) valuesOnly.Append(0, v);
  valuesOnly.Sort();
  EXPECT_EQ(valuesOnly.GetValue(0), 5u);  // not reordered
  EXPECT_EQ(valuesOnly.GetKey(4), 0u);

  const unsigned long long capacity = 1000;
  resizer::CompactMap m(capacity, (1ull << 40) - 1, 12345);
  std::mt19937_64 rng(3);
  std::vector<unsigned long long> keys;
  for (unsigned long long i = 0; i < capacity; ++i) {
    const unsigned long long key = rng() & ((1ull << 40) - 1);
    keys.push_back(key);
    m.Append(key, key % 12346);
  }
  // The capacity is rounded up to whole pages.
  const unsigned long long limit = m.PageCount() * m.ItemsPerPage();
  EXPECT_GE(limit, capacity);
  for (unsigned long long i = capacity; i < limit; ++i) {
    keys.push_back(i);
    m.Append(i, i % 12346);
  }
  EXPECT_INTERNAL(m.Append(1, 1), "Internal error: size limit exceeded");
  EXPECT_EQ(m.Size(), limit);
  EXPECT_INTERNAL(m.Set(0, 1, 16384), "Internal error: value out of range");
  EXPECT_INTERNAL(m.Set(0, 1ull << 40, 0), "Internal error: value out of range");
  EXPECT_INTERNAL((void)m.GetKey(limit), "Internal error: index out of bounds");
  EXPECT_EQ(m.Find(keys[0]), resizer::CompactMap::kNotFound);  // not sorted yet
  m.Sort();
  for (unsigned long long i = 1; i < limit; ++i) ASSERT_LE(m.GetKey(i - 1), m.GetKey(i));
  for (unsigned long long key : keys) {
    const unsigned long long i = m.Find(key);
    ASSERT_NE(i, resizer::CompactMap::kNotFound);
    EXPECT_EQ(m.GetValue(i), key % 12346);
  }
  m.SetValue(3, 7);
  EXPECT_EQ(m.GetValue(3), 7u);

  resizer::CompactMap later(10, 100, 1);
  later.Append(5, 1);
  later.Sort();
  later.Append(3, 0);
  EXPECT_EQ(later.Find(5), 0u);
  EXPECT_EQ(later.Find(3), resizer::CompactMap::kNotFound);

  // Items wider than one word.
  resizer::CompactMap wide(50, (1ull << 63) - 1, (1ull << 63) - 1);
  for (unsigned long long i = 0; i < 50; ++i) wide.Append((1ull << 62) + 50 - i, (1ull << 61) + i);
  wide.Sort();
  for (unsigned long long i = 0; i < 50; ++i) {
    EXPECT_EQ(wide.GetKey(i), (1ull << 62) + 1 + i);
    EXPECT_EQ(wide.GetValue(i), (1ull << 61) + 49 - i);
  }
}

TEST(ResizerMinimalCloneSize, CountsUsedBlocksBeyondTheUsedCount) {
  const unsigned char bits = 0b10100101;
  resizer::MinimalCloneSizeCalculator c(8, 4, 8);
  EXPECT_INTERNAL((void)c.Value(), "Internal error: incomplete bitmap");
  c.Update(&bits);
  EXPECT_EQ(c.Value(), 6u);

  resizer::MinimalCloneSizeCalculator wrong(8, 5, 4);
  wrong.Update(&bits);
  const unsigned char high = bits >> 4;
  wrong.Update(&high);
  EXPECT_INTERNAL((void)wrong.Value(), "Internal error: incorrect free block count");
  EXPECT_INTERNAL(resizer::MinimalCloneSizeCalculator(4, 5, 4), "Internal error: free block count too big");
}

}  // namespace
