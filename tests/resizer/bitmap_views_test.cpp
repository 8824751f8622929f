#include "resizer/bitmap_views.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace bitmap_views_test {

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

// Counts of a bitmap and of the union of two are taken a word at a time:
// against the bit test, on ranges that start and end off the words, cross
// the end of the shorter operand, or lie past both.
TEST(BitmapViews, WordWiseCountsEqualTheBitTest) {
  std::mt19937_64 random(7);
  for (auto [lengthA, lengthB] : {std::pair{1000ull, 333ull}, {64ull, 640ull}, {0ull, 200ull}, {129ull, 129ull}}) {
    resizer::Bitmap a, b;
    a.Init(lengthA, 0);
    b.Init(lengthB, 0);
    for (unsigned long long p = 0; p < lengthA; ++p) a.Set(p, random() % 3 == 0);
    for (unsigned long long p = 0; p < lengthB; ++p) b.Set(p, random() % 5 == 0);
    const unsigned long long end = std::max(lengthA, lengthB) + 70;
    resizer::OrBitmap<resizer::Bitmap, resizer::Bitmap> either(a, b, 0, end);
    for (int round = 0; round < 200; ++round) {
      const unsigned long long from = random() % end, to = from + random() % (end - from + 1);
      unsigned long long bits = 0, orBits = 0;
      for (unsigned long long p = from; p < to; ++p) {
        bits += resizer::ViewTest(a, p) ? 1 : 0;
        orBits += resizer::ViewTest(a, p) || resizer::ViewTest(b, p) ? 1 : 0;
      }
      EXPECT_EQ(resizer::SimpleCount(a, from, to), bits) << lengthA << " " << from << " " << to;
      EXPECT_EQ(resizer::SimpleCount(either, from, to), orBits) << lengthA << " " << lengthB << " " << from << " " << to;
    }
  }
}

// Find and Count of a plain bitmap against the scan, around group edges, on
// full groups (the short last one included) and on sparse ones.
TEST(BitmapViews, FastBitmapOfABitmapFindsWithTheFullGroupShortcut) {
  resizer::Bitmap empty;
  empty.Init(0, 0);
  const resizer::FastBitmap<resizer::Bitmap> none(empty);
  EXPECT_EQ(none.Find(0, 0, 100), ~0ull);
  EXPECT_EQ(none.FindZero(0, 3), 3u);

  resizer::Bitmap all;
  all.Init(130, 0);
  all.SetRange(0, 130, true);
  const resizer::FastBitmap<resizer::Bitmap> full(all);
  EXPECT_EQ(full.Find(0, 129, 1000), 129u);
  EXPECT_EQ(full.Find(0, 130, 1000), ~0ull);
  EXPECT_EQ(full.Find(5, 120, 130), 125u);
  EXPECT_EQ(full.Find(0, 10, 10), ~0ull);
  EXPECT_EQ(full.Total(), 130u);
  EXPECT_EQ(full.Count(0, 1000), 130u);
  EXPECT_EQ(full.FindZero(0, 0), 130u);

  // Bits 128 to 199 of 200: the short last group is full and adds 128.
  resizer::Bitmap tail;
  tail.Init(200, 0);
  tail.SetRange(128, 200, true);
  const resizer::FastBitmap<resizer::Bitmap> fast(tail);
  ASSERT_EQ(fast.Counts().size(), 200u / 128 + 2);
  EXPECT_EQ(fast.Counts()[1], 0u);
  EXPECT_EQ(fast.Counts()[2], fast.Counts()[1] + 128);
  EXPECT_EQ(fast.Count(128, 200), 72u);
  EXPECT_EQ(fast.Count(0, 129), 1u);
  EXPECT_EQ(fast.Total(), 72u);
  EXPECT_EQ(fast.Find(0, 0, 200), 128u);
  EXPECT_EQ(fast.Find(0, 71, 200), 199u);
  EXPECT_EQ(fast.Find(0, 72, 200), ~0ull);
  EXPECT_EQ(fast.Find(150, 49, 200), 199u);
  EXPECT_EQ(fast.Find(150, 50, 200), ~0ull);
  EXPECT_EQ(fast.Find(0, 10, 135), ~0ull);
  EXPECT_EQ(fast.FindNth(71), 199u);
  EXPECT_EQ(fast.FindZero(0, 127), 127u);
  EXPECT_EQ(fast.FindZero(0, 128), 200u);
  EXPECT_EQ(fast.FindZero(130, 2), 202u);

  std::mt19937_64 random(7);
  for (unsigned long long size : {1ull, 127ull, 128ull, 129ull, 256ull, 1000ull}) {
    for (int density : {2, 50, 98}) {
      resizer::Bitmap b;
      b.Init(size, 0);
      for (unsigned long long p = 0; p < size; ++p) b.Set(p, static_cast<int>(random() % 100) < density);
      const resizer::FastBitmap<resizer::Bitmap> ranks(b);
      for (int round = 0; round < 200; ++round) {
        const unsigned long long start = random() % (size + 3), end = random() % (size + 140);
        const unsigned long long n = random() % (size / 2 + 2);
        EXPECT_EQ(ranks.Find(start, n, end), resizer::SimpleFind(b, start, n, end))
            << size << " " << start << " " << n << " " << end;
        EXPECT_EQ(ranks.Count(start, end), resizer::SimpleCount(b, start, end)) << size << " " << start << " " << end;
        EXPECT_EQ(ranks.FindZero(start, n), resizer::SimpleFindZero(b, start, n)) << size << " " << start << " " << n;
      }
    }
  }
}

// Pieces at a finer grain: piece u is set when block u / f is set.
TEST(BitmapViews, FactoredBitmapCountsAndFindsFreePieces) {
  std::mt19937_64 random(11);
  for (unsigned long long f : {1ull, 2ull, 4ull, 8ull}) {
    resizer::Bitmap b;
    b.Init(300, 0);
    for (unsigned long long p = 0; p < 300; ++p) b.Set(p, random() % 3 != 0);
    const resizer::FastBitmap<resizer::Bitmap> ranks(b);
    const resizer::FactoredBitmap<resizer::FastBitmap<resizer::Bitmap>> pieces(ranks, f);
    EXPECT_EQ(pieces.Size(), 300 * f);
    auto set = [&](unsigned long long u) { return u / f < 300 && b.Get(u / f); };
    for (int round = 0; round < 300; ++round) {
      const unsigned long long a = random() % (310 * f), e = random() % (310 * f);
      unsigned long long expected = 0;
      for (unsigned long long u = a; u < e; ++u) expected += set(u) ? 1 : 0;
      EXPECT_EQ(pieces.Count(a, e), expected) << f << " " << a << " " << e;
      const unsigned long long n = random() % 40;
      unsigned long long u = a;
      for (unsigned long long left = n;; ++u)
        if (!set(u) && left-- == 0) break;
      EXPECT_EQ(pieces.FindFree(a, n), u) << f << " " << a << " " << n;
    }
  }
}

}  // namespace
