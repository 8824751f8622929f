// The byte allowance: what fits is taken and what does not is refused
// whole, bytes added past the limit are counted and reported as over it,
// and many threads taking and giving back never see more taken than the
// limit.

#include "common/pipeline/byte_allowance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace byte_allowance_test { namespace {

using Common::ByteAllowance;

TEST(ByteAllowance, TakesWhatFitsAndRefusesTheRestWhole) {
  ByteAllowance allowance(100);
  EXPECT_TRUE(allowance.TryTake(60));
  // 60 + 50 would pass the limit: nothing of it is taken.
  EXPECT_FALSE(allowance.TryTake(50));
  EXPECT_EQ(allowance.Held(), 60u);
  EXPECT_TRUE(allowance.TryTake(40));
  EXPECT_FALSE(allowance.TryTake(1));
  EXPECT_FALSE(allowance.Over());
  allowance.Give(100);
  EXPECT_EQ(allowance.Held(), 0u);
  // A request larger than the whole limit never fits, and does not wrap.
  EXPECT_FALSE(allowance.TryTake(101));
  EXPECT_FALSE(allowance.TryTake(~std::size_t{0}));
  EXPECT_EQ(allowance.Held(), 0u);
  EXPECT_EQ(allowance.Peak(), 100u);
}

TEST(ByteAllowance, AddedBytesCountPastTheLimitAndStopTakers) {
  ByteAllowance allowance(100);
  allowance.Add(150);
  EXPECT_TRUE(allowance.Over());
  EXPECT_FALSE(allowance.TryTake(0));
  allowance.Give(60);
  EXPECT_FALSE(allowance.Over());
  EXPECT_TRUE(allowance.TryTake(10));
  EXPECT_EQ(allowance.Peak(), 150u);
  allowance.ResetPeak();
  EXPECT_EQ(allowance.Peak(), 100u);
  // A lower limit holds for what comes next; the held bytes stay.
  allowance.SetLimit(50);
  EXPECT_TRUE(allowance.Over());
  EXPECT_EQ(allowance.Held(), 100u);
  allowance.Give(100);
  EXPECT_TRUE(allowance.TryTake(50));
  EXPECT_FALSE(allowance.TryTake(1));
}

TEST(ByteAllowance, ThreadsNeverTakeMoreThanTheLimitTogether) {
  ByteAllowance allowance(1000);
  std::atomic<std::size_t> inside{0};
  std::atomic<std::size_t> most{0};
  std::atomic<unsigned> taken{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const std::size_t size = 100 + 37 * t;
      for (int i = 0; i < 20000; ++i) {
        if (!allowance.TryTake(size)) continue;
        const std::size_t now = inside.fetch_add(size) + size;
        std::size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        taken.fetch_add(1);
        inside.fetch_sub(size);
        allowance.Give(size);
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(most.load(), 1000u);
  EXPECT_LE(allowance.Peak(), 1000u);
  EXPECT_GT(taken.load(), 0u);
  EXPECT_EQ(allowance.Held(), 0u);
}

} }  // namespace byte_allowance_test
