// The growable codec buffer: aligned, grown by doubling, its contents kept.

#include "common/pipeline/dynamic_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace Common {
namespace dynamic_buffer_test {

TEST(DynamicBuffer, GrowsByDoublingAndKeepsContents) {
  DynamicBuffer b(100, 64);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 64, 0u);
  EXPECT_GE(b.capacity(), 100u);
  std::memset(b.data(), 0xAB, 100);
  b.reserve(100, 50);
  b.reserve(1000, 1001);
  EXPECT_GE(b.capacity(), 2000u);
  EXPECT_EQ(b.data()[99], 0xAB);
}

}  // namespace
}  // namespace Common
