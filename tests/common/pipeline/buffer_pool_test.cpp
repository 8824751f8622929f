// The chunk buffer pool: buffers made once and handed round, a waiter woken
// by a buffer coming back or by the pool being stopped, and the counts a
// pipeline derives from its budget.

#include "common/pipeline/buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/pipeline/chunk_job.h"
#include "common/pipeline/pipeline_errors.h"

namespace Common {
namespace buffer_pool_test {

using namespace std::chrono_literals;

TEST(BufferPool, MakesItsBuffersOnceAndHandsThemRound) {
  BufferPool pool(4096, 3);
  EXPECT_EQ(pool.MadeCount(), 0u);
  ChunkJob a = ChunkJob::Take(&pool, 4096);
  ChunkJob b = ChunkJob::Take(&pool, 1);
  EXPECT_NE(a.Bytes(), b.Bytes());
  EXPECT_EQ(pool.MadeCount(), 2u);
  EXPECT_EQ(pool.OutCount(), 2u);
  unsigned char* first = a.Bytes();
  first[0] = 1;
  first[4095] = 2;  // the whole size is usable
  a.Reset();
  EXPECT_EQ(pool.OutCount(), 1u);
  // A buffer that came back is handed out again before a new one is made.
  a = ChunkJob::Take(&pool, 4096);
  EXPECT_EQ(a.Bytes(), first);
  EXPECT_EQ(pool.MadeCount(), 2u);
  ChunkJob c = ChunkJob::Take(&pool, 4096);
  EXPECT_EQ(pool.MadeCount(), 3u);
  for (ChunkJob* job : {&a, &b, &c}) job->Reset();
  EXPECT_EQ(pool.OutCount(), 0u);
  EXPECT_EQ(pool.MadeCount(), 3u);
}

TEST(BufferPool, AJobGoesBackToItsOwnPoolAndBytesOfItsOwnAreFreed) {
  BufferPool first(64, 1);
  BufferPool second(64, 1);
  ChunkJob mine = ChunkJob::Take(&second, 64);
  EXPECT_EQ(mine.Pool(), &second);
  EXPECT_EQ(first.OutCount(), 0u);
  EXPECT_EQ(second.OutCount(), 1u);
  // The second pool's buffer goes back there, through a queue's pointer
  // too; a job with bytes of its own is freed (the sanitiser reports a leak
  // or a bad free otherwise).
  RecycleChunkJob(mine.Pass());
  EXPECT_EQ(second.OutCount(), 0u);
  EXPECT_EQ(first.OutCount(), 0u);
  RecycleChunkJob(ChunkJob::Take(&first, 100).Pass());
  RecycleChunkJob(ChunkJob::Take(nullptr, 100).Pass());
  RecycleChunkJob(nullptr);
  EXPECT_EQ(first.MadeCount(), 0u);
}

TEST(BufferPool, AWaiterGetsTheBufferThatComesBack) {
  BufferPool pool(128, 1);
  ChunkJob held = ChunkJob::Take(&pool, 128);
  unsigned char* const bytes = held.Bytes();
  std::atomic<unsigned char*> got{nullptr};
  ChunkJob waited;
  std::thread waiter([&] {
    waited = ChunkJob::Take(&pool, 128);
    got = waited.Bytes();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got.load(), nullptr);  // the pool never makes more than its count
  EXPECT_EQ(pool.MadeCount(), 1u);
  held.Reset();
  waiter.join();
  EXPECT_EQ(got.load(), bytes);
  EXPECT_EQ(pool.OutCount(), 1u);
  waited.Reset();
  EXPECT_EQ(pool.OutCount(), 0u);
}

TEST(BufferPool, StopWakesEveryWaiterWithTheFirstReason) {
  constexpr unsigned int kFirst = 0x70004, kSecond = 0x70003;
  BufferPool pool(128, 1);
  ChunkJob held = ChunkJob::Take(&pool, 128);
  std::vector<unsigned int> codes(3, 0);
  std::vector<std::thread> waiters;
  for (unsigned int& code : codes)
    waiters.emplace_back([&pool, &code] {
      try {
        ChunkJob::Take(&pool, 128).Reset();
      } catch (const Common::Error& error) {
        code = error.GetCode();
      }
    });
  std::this_thread::sleep_for(50ms);
  pool.Stop(Common::Error(COMMON_LOCATION, kFirst, "first"));
  pool.Stop(Common::Error(COMMON_LOCATION, kSecond, "second"));
  for (auto& w : waiters) w.join();
  for (unsigned int code : codes) EXPECT_EQ(code, kFirst);
  EXPECT_TRUE(pool.IsStopped());
  try {
    (void)ChunkJob::Take(&pool, 128);
    ADD_FAILURE() << "a stopped pool handed out a buffer";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kFirst);
  }
  // Buffers still come back after the stop.
  held.Reset();
  EXPECT_EQ(pool.OutCount(), 0u);
}

TEST(BufferPool, StopWithoutAFailureStillEndsTheWaits) {
  Common::BufferPool pool(16, 1);
  ChunkJob held = ChunkJob::Take(&pool, 16);
  Common::StopPools(Common::Error(), &pool, nullptr);
  try {
    (void)ChunkJob::Take(&pool, 16);
    ADD_FAILURE() << "a stopped pool handed out a buffer";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kPipelineInternalError);
  }
  held.Reset();
  EXPECT_EQ(pool.OutCount(), 0u);
}

TEST(BufferPool, StopPoolsOnFailureStopsBothAndRethrows) {
  Common::BufferPool a(16, 1);
  Common::BufferPool b(16, 1);
  EXPECT_THROW(Common::StopPoolsOnFailure(&a, &b, [] { throw PipelineDamagedStream(COMMON_LOCATION); }), Common::Error);
  EXPECT_TRUE(a.IsStopped());
  EXPECT_TRUE(b.IsStopped());
  Common::BufferPool c(16, 1);
  Common::StopPoolsOnFailure(&c, nullptr, [] {});
  EXPECT_FALSE(c.IsStopped());
}

TEST(BufferPool, CountsFollowTheWorkersWithinTheBudget) {
  struct Case {
    std::size_t bytes;
    unsigned int workers;
    unsigned int extra;
    unsigned long long budget;
    unsigned int minimum;
    unsigned int count;
  };
  const Case cases[] = {
      {64 << 10, 16, 4, 112ull << 20, 2, 20},       // small chunks: the workers decide
      {(16 << 20) + 4096, 16, 4, 112ull << 20, 2, 6},  // 16 MiB chunks: the budget does
      {(16 << 20) + 4096, 16, 4, 8ull << 20, 2, 2},    // never below the minimum
      {(16 << 20) + 4096, 0, 0, 1ull << 40, 1, 1},     // no processor count
      {0, 1, 1, 0, 1, 1},                               // degenerate sizes
  };
  for (const Case& c : cases)
    EXPECT_EQ(Common::PoolCount(c.bytes, c.workers, c.extra, c.budget, c.minimum), c.count) << c.bytes << " " << c.workers;
}

}  // namespace
}  // namespace Common
