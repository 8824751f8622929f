// The chunk buffer pool: buffers made once and handed round, a waiter woken
// by a buffer coming back or by the pool being stopped, and the counts a
// pipeline derives from its budget.

#include "resizer/buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "resizer/chunk_job.h"
#include "resizer/errors.h"

namespace resizer {
namespace {

using namespace std::chrono_literals;

TEST(BufferPool, MakesItsBuffersOnceAndHandsThemRound) {
  BufferPool pool(4096, 3);
  EXPECT_EQ(pool.MadeCount(), 0u);
  unsigned char* a = pool.Acquire();
  unsigned char* b = pool.Acquire();
  EXPECT_NE(a, b);
  EXPECT_EQ(pool.MadeCount(), 2u);
  EXPECT_EQ(pool.OutCount(), 2u);
  a[0] = 1;
  a[4095] = 2;  // the whole size is usable
  EXPECT_TRUE(pool.Release(a));
  // A buffer that came back is handed out again before a new one is made.
  EXPECT_EQ(pool.Acquire(), a);
  EXPECT_EQ(pool.MadeCount(), 2u);
  unsigned char* c = pool.Acquire();
  EXPECT_EQ(pool.MadeCount(), 3u);
  for (unsigned char* p : {a, b, c}) EXPECT_TRUE(pool.Release(p));
  EXPECT_EQ(pool.OutCount(), 0u);
  EXPECT_EQ(pool.MadeCount(), 3u);
}

TEST(BufferPool, ForeignPointersAreNotTakenAndAJobGoesBackToItsOwnPool) {
  BufferPool first(64, 1);
  BufferPool second(64, 1);
  unsigned char* mine = second.Acquire();
  char local = 0;
  EXPECT_FALSE(first.Release(&local));
  EXPECT_FALSE(first.Release(nullptr));
  EXPECT_FALSE(first.Release(mine));
  EXPECT_EQ(second.OutCount(), 1u);
  // The second pool's buffer goes back there; a job with bytes of its own
  // is freed (the sanitiser reports a leak or a bad free otherwise).
  RecycleChunkJob(mine);
  EXPECT_EQ(second.OutCount(), 0u);
  RecycleChunkJob(ChunkJob::Take(&first, 100).Pass());
  RecycleChunkJob(ChunkJob::Take(nullptr, 100).Pass());
  RecycleChunkJob(nullptr);
}

TEST(BufferPool, AWaiterGetsTheBufferThatComesBack) {
  BufferPool pool(128, 1);
  unsigned char* held = pool.Acquire();
  std::atomic<unsigned char*> got{nullptr};
  std::thread waiter([&] { got = pool.Acquire(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got.load(), nullptr);  // the pool never makes more than its count
  EXPECT_EQ(pool.MadeCount(), 1u);
  pool.Release(held);
  waiter.join();
  EXPECT_EQ(got.load(), held);
  pool.Release(got.load());
}

TEST(BufferPool, StopWakesEveryWaiterWithTheFirstReason) {
  BufferPool pool(128, 1);
  unsigned char* held = pool.Acquire();
  std::vector<unsigned int> codes(3, 0);
  std::vector<std::thread> waiters;
  for (unsigned int& code : codes)
    waiters.emplace_back([&pool, &code] {
      try {
        pool.Release(pool.Acquire());
      } catch (const Common::Error& error) {
        code = error.GetCode();
      }
    });
  std::this_thread::sleep_for(50ms);
  pool.Stop(WriteError(COMMON_LOCATION));
  pool.Stop(ReadError(COMMON_LOCATION));
  for (auto& w : waiters) w.join();
  for (unsigned int code : codes) EXPECT_EQ(code, WriteError::kCode);
  EXPECT_TRUE(pool.IsStopped());
  try {
    (void)pool.Acquire();
    ADD_FAILURE() << "a stopped pool handed out a buffer";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), WriteError::kCode);
  }
  // Buffers still come back after the stop.
  EXPECT_TRUE(pool.Release(held));
  EXPECT_EQ(pool.OutCount(), 0u);
}

TEST(BufferPool, StopWithoutAFailureStillEndsTheWaits) {
  BufferPool pool(16, 1);
  (void)pool.Acquire();
  StopPools(Common::Error(), &pool, nullptr);
  try {
    (void)pool.Acquire();
    ADD_FAILURE() << "a stopped pool handed out a buffer";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kInternalError);
  }
}

TEST(BufferPool, StopPoolsOnFailureStopsBothAndRethrows) {
  BufferPool a(16, 1);
  BufferPool b(16, 1);
  EXPECT_THROW(StopPoolsOnFailure(&a, &b, [] { throw CorruptImage(COMMON_LOCATION); }), Common::Error);
  EXPECT_TRUE(a.IsStopped());
  EXPECT_TRUE(b.IsStopped());
  BufferPool c(16, 1);
  StopPoolsOnFailure(&c, nullptr, [] {});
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
    EXPECT_EQ(PoolCount(c.bytes, c.workers, c.extra, c.budget, c.minimum), c.count) << c.bytes << " " << c.workers;
}

}  // namespace
}  // namespace resizer
