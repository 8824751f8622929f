// The chunk job: back to the pool it came from however it is dropped, bytes
// of its own when the pool has none large enough, and the queue's opaque
// pointer as the only way a job leaves a stage's hands.

#include "resizer/chunk_job.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "resizer/buffer_pool.h"
#include "resizer/errors.h"

namespace resizer {
namespace {

TEST(ChunkJob, GoesBackToItsPoolWhenDroppedMovedOrPassed) {
  BufferPool inputs(256, 2);
  BufferPool outputs(512, 1);
  {
    ChunkJob a = ChunkJob::Take(&inputs, 200);
    ChunkJob b = ChunkJob::Take(&outputs, 512);
    EXPECT_EQ(a.Pool(), &inputs);
    EXPECT_EQ(b.Pool(), &outputs);
    std::memset(a.Bytes(), 0xA5, 256);  // the whole buffer is the job's
    EXPECT_EQ(inputs.OutCount(), 1u);
    ChunkJob moved = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(inputs.OutCount(), 1u);
    // Through a queue's pointer and back: still the same job.
    void* queued = moved.Pass();
    EXPECT_FALSE(moved);
    ChunkJob back = ChunkJob::FromQueue(queued);
    EXPECT_EQ(back.Bytes(), queued);
    // Assigning over a job gives the old one back first.
    back = ChunkJob::Take(&inputs, 1);
    EXPECT_EQ(inputs.OutCount(), 1u);
  }
  EXPECT_EQ(inputs.OutCount(), 0u);
  EXPECT_EQ(outputs.OutCount(), 0u);
}

TEST(ChunkJob, TooLargeOrWithoutPoolGetsBytesOfItsOwn) {
  BufferPool pool(64, 1);
  ChunkJob large = ChunkJob::Take(&pool, 65);
  ChunkJob loose = ChunkJob::Take(nullptr, 10);
  EXPECT_EQ(large.Pool(), nullptr);
  EXPECT_EQ(loose.Pool(), nullptr);
  std::memset(large.Bytes(), 1, 65);
  EXPECT_EQ(pool.MadeCount(), 0u);
  large.Reset();
  EXPECT_FALSE(large);
  large.Reset();  // a second reset does nothing
}

TEST(ChunkJob, TryTakeIsEmptyWhileEveryBufferIsOutAndAStoppedPoolThrows) {
  BufferPool pool(64, 1);
  ChunkJob held = ChunkJob::TryTake(&pool, 64);
  ASSERT_TRUE(held);
  EXPECT_FALSE(ChunkJob::TryTake(&pool, 64));
  EXPECT_TRUE(ChunkJob::TryTake(&pool, 100));  // bytes of its own need no buffer
  pool.Stop(CorruptImage(COMMON_LOCATION));
  EXPECT_THROW((void)ChunkJob::Take(&pool, 8), Common::Error);
  // A stopped pool still takes its buffers back.
  held.Reset();
  EXPECT_EQ(pool.OutCount(), 0u);
}

TEST(ChunkJob, QueueWindowAndInflationBound) {
  EXPECT_EQ(QueueWindow(16ull << 20), kQueueWindowExtraJobs);
  EXPECT_EQ(QueueWindow(64ull << 10), 64u + kQueueWindowExtraJobs);
  EXPECT_EQ(QueueWindow(0), 1u << 20);
  EXPECT_EQ(StoredBound(1000000), 1000000u + 1000u + 64u);
  EXPECT_EQ(InflationBound(10), 10u * 1032u + 64u);
}

}  // namespace
}  // namespace resizer
