// The chunk job: back to the pool it came from however it is dropped, bytes
// of its own when the pool has none large enough, and the queue's opaque
// pointer as the only way a job leaves a stage's hands.

#include "common/pipeline/chunk_job.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "common/pipeline/buffer_pool.h"
#include "common/pipeline/pipeline_errors.h"

namespace Common {
namespace chunk_job_test {

TEST(ChunkJob, GoesBackToItsPoolWhenDroppedMovedOrPassed) {
  Common::BufferPool inputs(256, 2);
  Common::BufferPool outputs(512, 1);
  {
    Common::ChunkJob a = Common::ChunkJob::Take(&inputs, 200);
    Common::ChunkJob b = Common::ChunkJob::Take(&outputs, 512);
    EXPECT_EQ(a.Pool(), &inputs);
    EXPECT_EQ(b.Pool(), &outputs);
    std::memset(a.Bytes(), 0xA5, 256);  // the whole buffer is the job's
    EXPECT_EQ(inputs.OutCount(), 1u);
    Common::ChunkJob moved = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(inputs.OutCount(), 1u);
    // Through a queue's pointer and back: still the same job.
    void* queued = moved.Pass();
    EXPECT_FALSE(moved);
    Common::ChunkJob back = Common::ChunkJob::FromQueue(queued);
    EXPECT_EQ(back.Bytes(), queued);
    // Assigning over a job gives the old one back first.
    back = Common::ChunkJob::Take(&inputs, 1);
    EXPECT_EQ(inputs.OutCount(), 1u);
  }
  EXPECT_EQ(inputs.OutCount(), 0u);
  EXPECT_EQ(outputs.OutCount(), 0u);
}

TEST(ChunkJob, TooLargeOrWithoutPoolGetsBytesOfItsOwn) {
  Common::BufferPool pool(64, 1);
  Common::ChunkJob large = Common::ChunkJob::Take(&pool, 65);
  Common::ChunkJob loose = Common::ChunkJob::Take(nullptr, 10);
  EXPECT_EQ(large.Pool(), nullptr);
  EXPECT_EQ(loose.Pool(), nullptr);
  std::memset(large.Bytes(), 1, 65);
  EXPECT_EQ(pool.MadeCount(), 0u);
  large.Reset();
  EXPECT_FALSE(large);
  large.Reset();  // a second reset does nothing
}

TEST(ChunkJob, TryTakeIsEmptyWhileEveryBufferIsOutAndAStoppedPoolThrows) {
  Common::BufferPool pool(64, 1);
  Common::ChunkJob held = Common::ChunkJob::TryTake(&pool, 64);
  ASSERT_TRUE(held);
  EXPECT_FALSE(Common::ChunkJob::TryTake(&pool, 64));
  EXPECT_TRUE(Common::ChunkJob::TryTake(&pool, 100));  // bytes of its own need no buffer
  pool.Stop(PipelineDamagedStream(COMMON_LOCATION));
  EXPECT_THROW((void)Common::ChunkJob::Take(&pool, 8), Common::Error);
  // A stopped pool still takes its buffers back.
  held.Reset();
  EXPECT_EQ(pool.OutCount(), 0u);
}

TEST(ChunkJob, QueueWindowAndInflationBound) {
  EXPECT_EQ(Common::QueueWindow(16ull << 20), Common::kQueueWindowExtraJobs);
  EXPECT_EQ(Common::QueueWindow(64ull << 10), 64u + Common::kQueueWindowExtraJobs);
  EXPECT_EQ(Common::QueueWindow(0), 1u << 20);
  EXPECT_EQ(Common::StoredBound(1000000), 1000000u + 1000u + 64u);
  EXPECT_EQ(Common::InflationBound(10), 10u * 1032u + 64u);
}

}  // namespace
}  // namespace Common
