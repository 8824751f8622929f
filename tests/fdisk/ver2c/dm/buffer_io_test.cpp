#include "fdisk/ver2c/dm/buffer_io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "fdisk/ver2c/fdisk_error.h"

namespace buffer_io_test {

TEST(StripeBuffer, MarksLinesAndKeepsThemUntilTheRowChanges) {
  Fdisk::DM::BufferIO buffer(3, 0, 8, 512);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.GetBuffer(0, 0)) % 512, 0u);
  EXPECT_EQ(buffer.GetBuffer(1, 2) - buffer.GetBuffer(0, 0), (8 + 2) * 512);
  EXPECT_FALSE(buffer.NeedFlush());

  buffer.SetDirty(1, 2, 3);
  buffer.SetExists(2, 0, 1);
  buffer.SetDirtyMask(0, {true, false, false, false, false, false, false, true});
  buffer.SetMissed(2);
  buffer.SetMissed(1);
  EXPECT_TRUE(buffer.NeedFlush());
  EXPECT_EQ(buffer.GetLinesMask(), (std::vector<bool>{true, false, true, true, true, false, false, true}));
  EXPECT_TRUE(buffer.GetIsDirty(1, 4));
  EXPECT_FALSE(buffer.GetIsDirty(1, 5));
  EXPECT_TRUE(buffer.GetIsExists(2, 0));
  EXPECT_EQ(buffer.GetMissedCount(), 2u);
  EXPECT_EQ(buffer.GetFirstMissedRow(), 1u);
  EXPECT_THROW(buffer.GetIsDirty(3, 0), std::out_of_range);
  EXPECT_THROW(buffer.GetIsExists(0, 8), std::out_of_range);
  EXPECT_THROW(buffer.GetIsMissed(3), std::out_of_range);

  // The same row keeps everything; another clears the marks, not the bytes.
  buffer.GetBuffer(2, 7)[0] = 'b';
  buffer.Reset(0);
  EXPECT_TRUE(buffer.NeedFlush());
  EXPECT_EQ(buffer.GetMissedCount(), 2u);
  buffer.Reset(5);
  EXPECT_EQ(buffer.GetStripeNumber(), 5u);
  EXPECT_FALSE(buffer.NeedFlush());
  EXPECT_FALSE(buffer.GetIsExists(2, 0));
  EXPECT_EQ(buffer.GetMissedCount(), 0u);
  EXPECT_EQ(buffer.GetBuffer(2, 7)[0], 'b');
}

TEST(StripeBuffer, ASizeThatCannotBeHadIsRefused) {
  EXPECT_THROW(Fdisk::DM::BufferIO(0xFFFFFFFFu, 0, 0xFFFFFFFFu, 512), Fdisk::Error);
  EXPECT_THROW(Fdisk::DM::BufferIO(3, 0, 0, 512), Fdisk::Error);
}

}  // namespace buffer_io_test
