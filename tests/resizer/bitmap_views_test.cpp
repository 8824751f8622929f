#include "resizer/bitmap_views.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

resizer::Bitmap Make(unsigned long long count, std::vector<unsigned long long> set) {
  resizer::Bitmap b;
  b.Init(count, 0);
  for (unsigned long long p : set) b.Set(p, true);
  return b;
}

TEST(BitmapViews, CombinationsReadClearOutsideTheirOperands) {
  const auto a = Make(20, {1, 2, 5, 19});
  const auto b = Make(10, {2, 3, 9});
  resizer::OrBitmap<resizer::Bitmap, resizer::Bitmap> either(a, b, 0, 20);
  EXPECT_EQ(resizer::SimpleCount(either, 0, 100), 6u);  // 1 2 3 5 9 19
  EXPECT_TRUE(either.Test(9));
  EXPECT_FALSE(either.Test(25));
  resizer::AndBitmap<resizer::Bitmap, resizer::Bitmap> both(a, b);
  EXPECT_EQ(both.End(), 10u);
  EXPECT_EQ(resizer::SimpleCount(both, 0, 20), 1u);
  resizer::MinusBitmap<resizer::Bitmap, resizer::Bitmap> minus(a, b);
  EXPECT_EQ(resizer::SimpleCount(minus, 0, 20), 3u);  // 1 5 19
  const auto c = Make(20, {19});
  resizer::MinusBitmap2<resizer::Bitmap, resizer::Bitmap, resizer::Bitmap> minus2(a, b, c);
  EXPECT_EQ(resizer::SimpleCount(minus2, 0, 20), 2u);
  resizer::ShiftedBitmap<resizer::Bitmap> shifted(b, 100);
  EXPECT_EQ(shifted.Start(), 100u);
  EXPECT_EQ(shifted.End(), 110u);
  EXPECT_TRUE(shifted.Test(102));
  EXPECT_FALSE(shifted.Test(2));
  // Views over views.
  resizer::OrBitmap<resizer::Bitmap, resizer::ShiftedBitmap<resizer::Bitmap>> far(a, shifted, 0, 110);
  EXPECT_EQ(resizer::SimpleCount(far, 0, 110), 7u);
}

TEST(BitmapViews, FindsAndTheCloneSize) {
  const auto a = Make(16, {1, 2, 5, 12});
  EXPECT_EQ(resizer::SimpleFind(a, 0, 0, 16), 1u);
  EXPECT_EQ(resizer::SimpleFind(a, 2, 1, 16), 5u);
  EXPECT_EQ(resizer::SimpleFind(a, 0, 3, 12), ~0ull);
  EXPECT_EQ(resizer::SimpleFindZero(a, 0, 0), 0u);
  EXPECT_EQ(resizer::SimpleFindZero(a, 1, 1), 4u);
  EXPECT_EQ(resizer::SimpleFindZero(a, 15, 3), 18u);
  // 4 used; one of them lies at or beyond 4.
  EXPECT_EQ(resizer::CalculateMinimalCloneSize(a), 6u);
  EXPECT_EQ(resizer::CalculateMinimalCloneSize(Make(8, {0, 1, 2})), 3u);
}

TEST(BitmapViews, FastBitmapAnswersLikeTheScan) {
  std::vector<unsigned long long> set;
  for (unsigned long long p = 3; p < 1000; p += 7) set.push_back(p);
  const auto a = Make(1000, set);
  const auto b = Make(500, {0, 1, 2});
  resizer::OrBitmap<resizer::Bitmap, resizer::Bitmap> either(a, b, 0, 1000);
  resizer::FastBitmap<resizer::OrBitmap<resizer::Bitmap, resizer::Bitmap>> fast(either);
  EXPECT_EQ(fast.Total(), set.size() + 3);
  for (unsigned long long p : {0ull, 1ull, 127ull, 128ull, 129ull, 640ull, 999ull, 1000ull, 5000ull})
    EXPECT_EQ(fast.CountBefore(p), resizer::SimpleCount(either, 0, p)) << p;
  for (unsigned long long n = 0; n < fast.Total(); n += 11)
    EXPECT_EQ(fast.FindNth(n), resizer::SimpleFind(either, 0, n, 1000)) << n;
  EXPECT_EQ(fast.FindNth(fast.Total()), ~0ull);
  for (auto [from, to] : {std::pair{0ull, 1000ull}, {5ull, 300ull}, {130ull, 131ull}, {700ull, 5000ull}})
    EXPECT_EQ(fast.Count(from, to), resizer::SimpleCount(either, from, to)) << from << " " << to;
  EXPECT_EQ(fast.Count(300, 5), 0u);
}

}  // namespace
