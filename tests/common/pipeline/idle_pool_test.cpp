// The sharded idle pool: a thread takes back what it gave last, finds what
// other threads gave when its own shard is empty, and many threads taking
// and giving at once lose and duplicate nothing.

#include "common/pipeline/idle_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace idle_pool_test { namespace {

using Pool = Common::ShardedIdlePool<std::unique_ptr<int>>;

TEST(ShardedIdlePool, AThreadTakesWhatItGaveLastThenWhatOthersGave) {
  Pool pool;
  std::unique_ptr<int> out;
  EXPECT_FALSE(pool.Take(out));
  pool.Give(std::make_unique<int>(1));
  pool.Give(std::make_unique<int>(2));
  std::thread other([&pool] { pool.Give(std::make_unique<int>(3)); });
  other.join();
  ASSERT_TRUE(pool.Take(out));
  EXPECT_EQ(*out, 2);
  ASSERT_TRUE(pool.Take(out));
  EXPECT_EQ(*out, 1);
  // Its own shard is empty: the other thread's one, not a miss.
  ASSERT_TRUE(pool.Take(out));
  EXPECT_EQ(*out, 3);
  EXPECT_FALSE(pool.Take(out));
  EXPECT_EQ(pool.IdleCount(), 0u);
}

TEST(ShardedIdlePool, ThreadsAtOnceLoseAndDuplicateNothing) {
  Pool pool;
  constexpr int kThreads = 24;  // more than the shards
  constexpr int kEach = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&pool, t] {
      std::vector<std::unique_ptr<int>> mine;
      for (int i = 0; i < kEach; ++i) mine.push_back(std::make_unique<int>(t * kEach + i));
      for (int round = 0; round < 500; ++round) {
        for (std::unique_ptr<int>& object : mine) pool.Give(std::move(object));
        for (std::unique_ptr<int>& object : mine)
          if (!pool.Take(object)) object.reset();
        std::erase(mine, nullptr);
      }
      for (std::unique_ptr<int>& object : mine) pool.Give(std::move(object));
    });
  for (std::thread& thread : threads) thread.join();
  std::set<int> seen;
  std::unique_ptr<int> out;
  while (pool.Take(out)) EXPECT_TRUE(seen.insert(*out).second) << *out;
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

} }  // namespace idle_pool_test
