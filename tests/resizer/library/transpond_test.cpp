#include "resizer/library/transpond.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace transpond_test {

// A byte that depends on its index, cheap to recompute. Inlined, and the
// loops below walk raw pointers: over millions of bytes a test, the
// unoptimised test code spent more time on the calls than the permutation
// itself took.
[[gnu::always_inline]] inline unsigned char At(std::size_t i) {
  return static_cast<unsigned char>((i * 2654435761u) >> 13);
}

// Checks Transpond against the defined permutation (output q * C + r is
// input r * L + q) and its inverse; one assertion per shape.
void CheckRoundTrip(std::size_t l, std::size_t c, bool back = true) {
  std::vector<unsigned char> data(l * c);
  unsigned char* const d = data.data();
  const std::size_t n = data.size();
  for (std::size_t i = 0; i < n; ++i) d[i] = At(i);
  resizer::Transpond(d, l, c);
  std::size_t wrong = 0;
  for (std::size_t q = 0; q < l; ++q) {
    const unsigned char* row = d + q * c;
    for (std::size_t r = 0; r < c; ++r) wrong += row[r] != At(r * l + q);
  }
  ASSERT_EQ(wrong, 0u) << l << " x " << c;
  if (!back) return;
  resizer::Transpond(d, c, l);
  for (std::size_t i = 0; i < n; ++i) wrong += d[i] != At(i);
  ASSERT_EQ(wrong, 0u) << l << " x " << c << " back";
}

TEST(Transpond, ThreeTwoByteItemsBecomeTwoPlanes) {
  std::vector<unsigned char> d = {0xA0, 0xA1, 0xB0, 0xB1, 0xC0, 0xC1};
  resizer::Transpond(d.data(), 2, 3);
  EXPECT_EQ(d, (std::vector<unsigned char>{0xA0, 0xB0, 0xC0, 0xA1, 0xB1, 0xC1}));
  resizer::Transpond(d.data(), 3, 2);
  EXPECT_EQ(d, (std::vector<unsigned char>{0xA0, 0xA1, 0xB0, 0xB1, 0xC0, 0xC1}));
}

TEST(Transpond, EveryShapeOfTheMapsFollowsTheDefinedPermutation) {
  for (std::size_t l : {2u, 4u, 8u, 12u, 16u, 20u})
    for (std::size_t c = 0; c <= 4096; ++c) CheckRoundTrip(l, c, c < 64 || c % 7 == 0);
  // Square and degenerate shapes.
  for (std::size_t n : {1u, 2u, 7u, 64u}) CheckRoundTrip(n, n);
  CheckRoundTrip(1, 1000);
  CheckRoundTrip(1000, 1);
}

TEST(Transpond, LargeMaps) {
  for (std::size_t c : {65537u, 999983u, 1000000u}) CheckRoundTrip(12, c);
  CheckRoundTrip(20, 1000000);
}

}  // namespace
