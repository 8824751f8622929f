// The mapped block pool: which sizes it serves and with how much storage,
// storage reused across threads instead of mapped anew, what it keeps
// unused bounded, and storage that outlives every other hold on the pool.

#include "common/pipeline/mapped_block_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace mapped_block_pool_test { namespace {

using Common::MappedBlockPool;

// Storage held as a block is: given back to its pool when dropped.
class Held {
 public:
  Held(std::shared_ptr<MappedBlockPool> pool, std::uint64_t size) : m_pool(std::move(pool)), m_storage(m_pool->Take(size)) {}
  ~Held() {
    if (m_storage.bytes) m_pool->Give(m_storage);
  }
  Held(Held&& other) noexcept : m_pool(std::move(other.m_pool)), m_storage(other.m_storage) { other.m_storage = {}; }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Held& operator=(Held&&) = delete;
  unsigned char* Data() const { return m_storage.bytes; }
  explicit operator bool() const { return m_storage.bytes != nullptr; }

 private:
  std::shared_ptr<MappedBlockPool> m_pool;
  MappedBlockPool::Storage m_storage;
};
constexpr std::uint64_t kKiB = 1024;

TEST(MappedBlockPool, ServesSizesAboveAGranuleUpToTheLargestWithLessThanAGranuleMore) {
  struct Case {
    std::uint64_t size;
    std::uint64_t storage;  // 0: not served
  };
  const Case cases[] = {
      {0, 0},
      {1, 0},
      {16 * kKiB, 0},
      {16 * kKiB + 1, 32 * kKiB},
      {64 * kKiB, 64 * kKiB},
      {64 * kKiB + 1, 80 * kKiB},
      // A piece of 128 KiB stored raw with its few bytes of framing.
      {128 * kKiB + 3, 144 * kKiB},
      {256 * kKiB, 256 * kKiB},
      {288 * kKiB, 288 * kKiB},
      {288 * kKiB + 1, 0},
      {std::uint64_t{1} << 40, 0},
  };
  for (const Case& c : cases) {
    const auto pool = MappedBlockPool::Create(0);
    const Held block(pool, c.size);
    EXPECT_EQ(MappedBlockPool::Serves(c.size), c.storage != 0) << c.size;
    if (c.storage == 0) {
      EXPECT_FALSE(block) << c.size;
      EXPECT_EQ(pool->MappedBytes(), 0u) << c.size;
      continue;
    }
    ASSERT_TRUE(block) << c.size;
    EXPECT_EQ(MappedBlockPool::StorageBytes(c.size), c.storage) << c.size;
    EXPECT_EQ(pool->MappedBytes(), c.storage) << c.size;
    std::memset(block.Data(), 0xa5, static_cast<std::size_t>(c.storage));
  }
}

TEST(MappedBlockPool, AFreedBlockServesTheNextRequestOfItsClassOnAnotherThread) {
  const auto pool = MappedBlockPool::Create(1024 * kKiB);
  constexpr int kLive = 8;
  std::vector<Held> blocks;
  for (int i = 0; i < kLive; ++i) blocks.emplace_back(pool, 64 * kKiB);
  const std::uint64_t mapped = pool->MappedBytes();
  EXPECT_EQ(mapped, kLive * 64 * kKiB);
  // Made on this thread, freed on another, asked for again on a third:
  // nothing more is mapped, whatever the thread.
  std::thread([&] { blocks.clear(); }).join();
  EXPECT_EQ(pool->KeptBytes(), mapped);
  for (int round = 0; round < 4; ++round) {
    std::thread([&] {
      for (int i = 0; i < kLive; ++i) {
        blocks.emplace_back(pool, 60 * kKiB);
        ASSERT_TRUE(blocks.back());
        std::memset(blocks.back().Data(), round, 60 * kKiB);
      }
    }).join();
    blocks.clear();
  }
  EXPECT_EQ(pool->MappedBytes(), mapped);
}

TEST(MappedBlockPool, WhatItKeepsUnusedStaysWithinItsBoundAndTheRestIsUnmapped) {
  const std::uint64_t keep = 256 * kKiB;
  const auto pool = MappedBlockPool::Create(keep);
  std::vector<Held> blocks;
  for (const std::uint64_t size : {64 * kKiB, 64 * kKiB, 128 * kKiB, 200 * kKiB, 33 * kKiB, 64 * kKiB})
    blocks.emplace_back(pool, size);
  EXPECT_EQ(pool->MappedBytes(), (64 + 64 + 128 + 208 + 48 + 64) * kKiB);
  blocks.clear();
  EXPECT_LE(pool->KeptBytes(), keep);
  EXPECT_EQ(pool->MappedBytes(), pool->KeptBytes());
  // Several threads taking and freeing at once end with the same bound.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 200; ++i) {
        const Held block(pool, (static_cast<std::uint64_t>(t + i) % 17 + 2) * 16 * kKiB);
        ASSERT_TRUE(block);
        block.Data()[0] = static_cast<unsigned char>(i);
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(pool->KeptBytes(), keep);
  EXPECT_EQ(pool->MappedBytes(), pool->KeptBytes());
}

TEST(MappedBlockPool, ABlockOutlivesEveryOtherHoldOnItsPool) {
  std::unique_ptr<Held> block;
  {
    const auto pool = MappedBlockPool::Create(1024 * kKiB);
    block = std::make_unique<Held>(pool, 64 * kKiB);
    ASSERT_TRUE(*block);
  }
  std::memset(block->Data(), 1, 64 * kKiB);
  block.reset();
}

} }  // namespace mapped_block_pool_test
