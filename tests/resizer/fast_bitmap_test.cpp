#include "resizer/fast_bitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/resizer/error_text.h"

namespace {

resizer::Bitmap RandomBitmap(unsigned long long count, unsigned int seed, unsigned int density) {
  resizer::Bitmap bits;
  bits.Init(count, 0);
  std::mt19937 rng(seed);
  for (unsigned long long i = 0; i < count; ++i) bits.Set(i, rng() % 100 < density);
  return bits;
}

unsigned long long PlainCount(const resizer::Bitmap& bits, unsigned long long a, unsigned long long b) {
  unsigned long long n = 0;
  for (unsigned long long i = a; i < b && i < bits.Count(); ++i) n += bits.Get(i);
  return n;
}

TEST(ResizerFastBitmap, CountRankAndSelectMatchAPlainWalk) {
  for (unsigned long long count : {0ull, 1ull, 127ull, 128ull, 129ull, 1000ull, 4096ull}) {
    for (unsigned int density : {0u, 3u, 50u, 100u}) {
      const resizer::Bitmap bits = RandomBitmap(count, static_cast<unsigned int>(count) + density, density);
      resizer::FastBitmap<resizer::Bitmap> fast(bits);
      EXPECT_EQ(fast.Total(), PlainCount(bits, 0, count));
      std::mt19937 rng(7);
      for (int k = 0; k < 200; ++k) {
        const unsigned long long a = count ? rng() % (count + 10) : rng() % 10;
        const unsigned long long b = count ? rng() % (count + 10) : rng() % 10;
        EXPECT_EQ(fast.Count(a, b), a < b ? PlainCount(bits, a, b) : 0) << count << " " << a << " " << b;
      }
      std::vector<unsigned long long> set;
      for (unsigned long long i = 0; i < count; ++i)
        if (bits.Get(i)) set.push_back(i);
      for (unsigned long long r = 0; r < set.size(); ++r) {
        ASSERT_EQ(fast.Select(r), set[r]);
        ASSERT_EQ(fast.Rank(set[r]), r);
      }
      EXPECT_EQ(fast.Select(set.size()), resizer::FastBitmap<resizer::Bitmap>::kNone);
    }
  }
}

TEST(ResizerFastBitmap, UnbuiltIndexIsAnInternalError) {
  resizer::FastBitmap<resizer::Bitmap> fast;
  EXPECT_INTERNAL(fast.Count(0, 1), "Internal error: bitmap index not built");
}

TEST(ResizerSimpleFind, FindsTheNthBitOfTheUnion) {
  resizer::Bitmap a, b;
  a.Init(20, 0);
  b.Init(40, 0);
  a.Set(3, true);
  a.Set(10, true);
  b.Set(10, true);  // in both: counts once
  b.Set(15, true);
  b.Set(35, true);
  const resizer::OrBitmap<resizer::Bitmap, resizer::Bitmap> both(a, b);
  EXPECT_EQ(resizer::SimpleFind(both, 0, 0, ~0ull), 3u);
  EXPECT_EQ(resizer::SimpleFind(both, 4, 0, ~0ull), 10u);
  EXPECT_EQ(resizer::SimpleFind(both, 0, 1, ~0ull), 10u);
  EXPECT_EQ(resizer::SimpleFind(both, 0, 2, ~0ull), 15u);
  EXPECT_EQ(resizer::SimpleFind(both, 0, 3, ~0ull), 35u);
  EXPECT_EQ(resizer::SimpleFind(both, 0, 4, ~0ull), ~0ull);
  EXPECT_EQ(resizer::SimpleFind(both, 0, 3, 35), ~0ull);
  EXPECT_EQ(resizer::SimpleFind(both, 41, 0, ~0ull), ~0ull);
}

}  // namespace
