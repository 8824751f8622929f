// The write buffer budget: the share of the write memory limit it takes, its
// marks, the capacities it charges, its two caches, when it frees instead of
// caching, and who waits for room and who is let go.

#include "archive/buffer_usurer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/thread.h"
#include <vector>

namespace buffer_usurer_test {

using Archive::BufferUsurerImpl;
using Block = std::unique_ptr<file_backup_raw_data_factory::raw_data>;

// Waits until `n` requesters of `budget` are asleep waiting for room.
void AwaitWaiters(const BufferUsurerImpl& budget, unsigned int n) {
  while (budget.Waiters() < n) std::this_thread::yield();
}

// The limit's own table of cases is the kit's (WriteMemory); the archive's
// hashing callers take a quarter of it.
TEST(WriteBudget, TheHashingCallersBudgetIsAQuarterOfTheLimit) {
  const std::uint32_t here = Archive::CalculateMaxMemory();
  EXPECT_GE(here, 8404992u);
  EXPECT_LE(here, 104857600u);
  auto quarter = Archive::CreateBufferUsurer();
  EXPECT_EQ(static_cast<BufferUsurerImpl&>(*quarter).GetLowMark(), BufferUsurerImpl::LowMarkOf(here >> 2));
}

TEST(WriteBudget, MarksKeepTheirFloorBelowTheStep) {
  const struct {
    std::uint32_t limit, low, high;
  } cases[] = {
      {0, 525312, 1050624},
      {1, 525312, 1050624},
      {525311, 525312, 1050624},
      {525312, 525312, 1050624},
      {1050623, 525312, 1575935},
      {1050625, 525313, 1575937},
      {8404992, 7879680, 8930304},
      {52428800, 51903488, 52954112},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    BufferUsurerImpl budget(c.limit);
    EXPECT_EQ(budget.GetLowMark(), c.low);
    EXPECT_EQ(budget.GetHighMark(), c.high);
  }
}

TEST(WriteBudget, EachRequestIsChargedItsCapacityClassUntilItsBlockIsGone) {
  const struct {
    unsigned long request;
    std::uint64_t length, capacity;
  } cases[] = {
      {0, 0, 128},
      {1, 1, 128},
      {128, 128, 128},
      {129, 129, 65536},
      {65535, 65535, 65536},
      {65536, 65536, 65536},
      {100000, 100000, 100000},
      {static_cast<unsigned long>(-1), 65536, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    BufferUsurerImpl budget(8404992);
    Block block = budget.Credit(nullptr, c.request);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->length, c.length);
    EXPECT_EQ(block->offset, 0u);
    EXPECT_EQ(block->capacity, c.capacity);
    EXPECT_TRUE(block->Fits());
    EXPECT_EQ(budget.GetUsed(), c.capacity);
    // The whole capacity is storage of the block's own (the sanitizer
    // checks every byte), aligned as new[] aligns.
    if (c.capacity > 0) {
      block->Data()[0] = 1;
      block->Data()[c.capacity - 1] = 2;
    }
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block->Data()) % alignof(std::max_align_t), 0u);
    block.reset();
    EXPECT_EQ(budget.GetUsed(), 0u);
  }
}

TEST(WriteBudget, SmallAndLargeCachesNeverServeEachOther) {
  BufferUsurerImpl budget(8404992);
  Block small = budget.Credit(nullptr, 10);
  Block large = budget.Credit(nullptr, 70000);
  Block* smallAt = &small;
  const auto* smallBlock = small.get();
  const auto* largeBlock = large.get();
  budget.Debit(small);
  budget.Debit(large);
  EXPECT_FALSE(*smallAt);
  EXPECT_EQ(budget.CachedSmall(), 1u);
  EXPECT_EQ(budget.CachedLarge(), 1u);
  EXPECT_EQ(budget.GetUsed(), 128u + 70000u);

  // A large request too big for the cached large block gets a new one, and
  // never the small block.
  Block bigger = budget.Credit(nullptr, 80000);
  EXPECT_NE(bigger.get(), largeBlock);
  EXPECT_EQ(budget.GetUsed(), 128u + 70000u + 80000u);
  // A large request that fits takes the cached large block, with the
  // requested length; the count does not change.
  Block fits = budget.Credit(nullptr, 200);
  EXPECT_EQ(fits.get(), largeBlock);
  EXPECT_EQ(fits->length, 200u);
  EXPECT_EQ(budget.CachedLarge(), 0u);
  // A small request takes the small block, never a large one.
  budget.Debit(fits);
  Block tiny = budget.Credit(nullptr, 1);
  EXPECT_EQ(tiny.get(), smallBlock);
  EXPECT_EQ(budget.CachedLarge(), 1u);
  Block tiny2 = budget.Credit(nullptr, 128);
  EXPECT_NE(tiny2.get(), largeBlock);
  EXPECT_EQ(tiny2->capacity, 128u);
  EXPECT_EQ(budget.CachedLarge(), 1u);
  EXPECT_EQ(budget.GetUsed(), 128u + 70000u + 80000u + 128u);

  // A block of another budget goes back to its own; one of no budget stays
  // in the caller's handle.
  BufferUsurerImpl other(8404992);
  Block foreign = other.Credit(nullptr, 5);
  budget.Debit(foreign);
  EXPECT_FALSE(foreign);
  EXPECT_EQ(other.CachedSmall(), 1u);
  Block plain = std::make_unique<file_backup_raw_data_factory::raw_data>();
  budget.Debit(plain);
  EXPECT_TRUE(plain);
}

// Blocks of the medium class serve any request up to it, so a request
// takes the first one cached; a request above it takes the first cached
// block large enough, however many medium ones were given back before it,
// and a medium request takes such a block only when no medium one is left.
TEST(WriteBudget, ALargeRequestFindsItsBlockBehindMediumOnes) {
  BufferUsurerImpl budget(8404992);
  std::vector<Block> medium;
  for (int i = 0; i < 5; ++i) medium.push_back(budget.Credit(nullptr, 1000 + i));
  Block big = budget.Credit(nullptr, 300000);
  const auto* bigBlock = big.get();
  std::vector<const void*> mediumBlocks;
  for (Block& block : medium) {
    mediumBlocks.push_back(block.get());
    budget.Debit(block);
  }
  budget.Debit(big);
  EXPECT_EQ(budget.CachedLarge(), 6u);
  const std::uint64_t used = budget.GetUsed();

  Block large = budget.Credit(nullptr, 200000);
  EXPECT_EQ(large.get(), bigBlock);
  EXPECT_EQ(large->length, 200000u);
  EXPECT_EQ(large->offset, 0u);
  EXPECT_EQ(budget.CachedLarge(), 5u);
  Block first = budget.Credit(nullptr, 65536);
  EXPECT_EQ(first.get(), mediumBlocks[0]);
  EXPECT_EQ(first->length, 65536u);
  EXPECT_EQ(budget.GetUsed(), used);
  // Too large for every cached block: a new one.
  Block larger = budget.Credit(nullptr, 400000);
  EXPECT_EQ(budget.GetUsed(), used + 400000u);
  EXPECT_EQ(budget.CachedLarge(), 4u);

  // With the medium ones taken, a medium request is served by a larger
  // cached block rather than a new one.
  std::vector<Block> taken;
  for (int i = 0; i < 4; ++i) taken.push_back(budget.Credit(nullptr, 500));
  budget.Debit(larger);
  EXPECT_EQ(budget.CachedLarge(), 1u);
  Block served = budget.Credit(nullptr, 500);
  EXPECT_EQ(served->capacity, 400000u);
  EXPECT_EQ(served->length, 500u);
  EXPECT_EQ(budget.CachedLarge(), 0u);
  EXPECT_EQ(budget.GetUsed(), used + 400000u);
}

TEST(WriteBudget, ABlockGivenBackAboveTheLowMarkIsFreed) {
  // The lowest marks: 525,312 and 1,050,624. Nobody is the high-priority
  // requester, so requests through CreateRawData (no owner) go up to the
  // high mark.
  BufferUsurerImpl budget(0);
  std::vector<Block> blocks;
  for (int i = 0; i < 16; ++i) blocks.push_back(budget.CreateRawData(65536));
  EXPECT_EQ(budget.GetUsed(), 16u * 65536u);
  EXPECT_GT(budget.GetUsed(), budget.GetLowMark());
  budget.TidyRawData(std::move(blocks.back()));
  blocks.pop_back();
  EXPECT_EQ(budget.CachedLarge(), 0u);
  EXPECT_EQ(budget.GetUsed(), 15u * 65536u);
  // Back at the low mark, blocks are kept again.
  while (budget.GetUsed() > budget.GetLowMark()) {
    budget.TidyRawData(std::move(blocks.back()));
    blocks.pop_back();
  }
  EXPECT_EQ(budget.CachedLarge(), 0u);
  budget.TidyRawData(std::move(blocks.back()));
  blocks.pop_back();
  EXPECT_EQ(budget.CachedLarge(), 1u);
  EXPECT_EQ(budget.GetUsed(), 8u * 65536u);
}

TEST(WriteBudget, AnOwnerWaitsAtTheLowMarkAndTakesWhatComesBack) {
  BufferUsurerImpl budget(0);
  int owner = 0;
  std::vector<Block> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(budget.Credit(&owner, 65536));
  EXPECT_EQ(budget.GetUsed(), 8u * 65536u);  // 524,288: one more would pass 525,312
  Block got;
  std::thread waiter([&] { got = budget.Credit(&owner, 65536); });
  AwaitWaiters(budget, 1);
  budget.Debit(blocks.back());  // cached: the waiter takes it
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(budget.GetUsed(), 8u * 65536u);
  EXPECT_EQ(budget.CachedLarge(), 0u);
}

TEST(WriteBudget, NamingAHighPriorityOwnerWakesEveryWaiter) {
  BufferUsurerImpl budget(0);
  int filler = 0, first = 0, second = 0;
  std::vector<Block> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(budget.Credit(&filler, 65536));
  Block a, b;
  std::thread ta([&] { a = budget.Credit(&first, 65536); });
  std::thread tb([&] { b = budget.Credit(&second, 65536); });
  AwaitWaiters(budget, 2);
  // Both wake; the one named may go up to the high mark, the other sleeps
  // again while the named one is over the low mark.
  budget.SetHightPriorityChunk(&first);
  ta.join();
  ASSERT_TRUE(a);
  AwaitWaiters(budget, 1);
  EXPECT_FALSE(b);
  budget.SetHightPriorityChunk(&second);
  tb.join();
  ASSERT_TRUE(b);
  EXPECT_EQ(budget.GetUsed(), 10u * 65536u);
  EXPECT_LE(budget.GetUsed(), budget.GetHighMark());
}

TEST(WriteBudget, ARequestAboveItsMarkIsServedOnceNothingElseIsCharged) {
  // A small budget: a block larger than its mark must still come.
  BufferUsurerImpl budget(525312);
  int owner = 0;
  const unsigned long huge = 10ul << 20;
  Block alone = budget.Credit(&owner, huge);
  ASSERT_TRUE(alone);
  EXPECT_EQ(budget.GetUsed(), huge);
  alone.reset();

  // With another block charged it waits until that block is gone...
  Block other = budget.Credit(&owner, 65536);
  Block later;
  std::thread waiter([&] { later = budget.Credit(&owner, huge); });
  AwaitWaiters(budget, 1);
  EXPECT_FALSE(later);
  other.reset();
  waiter.join();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->length, huge);
  EXPECT_EQ(budget.GetUsed(), huge);

  // Cached blocks are freed to make room when that is enough.
  later.reset();
  Block keep = budget.Credit(&owner, 65536);
  budget.Debit(keep);
  EXPECT_EQ(budget.CachedLarge(), 1u);
  Block again = budget.Credit(&owner, huge);
  EXPECT_EQ(budget.CachedLarge(), 0u);
  EXPECT_EQ(budget.GetUsed(), huge);
}

}  // namespace
