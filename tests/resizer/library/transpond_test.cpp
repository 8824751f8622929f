#include "resizer/library/transpond.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

// The defined permutation, out of place: output q * C + r is input r * L + q.
std::vector<unsigned char> Planes(const std::vector<unsigned char>& in, std::size_t l, std::size_t c) {
  std::vector<unsigned char> out(in.size());
  for (std::size_t q = 0; q < l; ++q)
    for (std::size_t r = 0; r < c; ++r) out[q * c + r] = in[r * l + q];
  return out;
}

std::vector<unsigned char> Pattern(std::size_t n) {
  std::vector<unsigned char> v(n);
  unsigned int x = 0x12345u;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 16);
  }
  return v;
}

void CheckRoundTrip(std::size_t l, std::size_t c) {
  const std::vector<unsigned char> in = Pattern(l * c);
  std::vector<unsigned char> data = in;
  resizer::Transpond(data.data(), l, c);
  ASSERT_EQ(data, Planes(in, l, c)) << l << " x " << c;
  resizer::Transpond(data.data(), c, l);
  ASSERT_EQ(data, in) << l << " x " << c;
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
    for (std::size_t c = 0; c <= 4096; ++c) CheckRoundTrip(l, c);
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
