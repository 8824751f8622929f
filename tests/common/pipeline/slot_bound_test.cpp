// The slot bound: a taker waits only while every slot is out, a slot comes
// back however its token is dropped (moved, released, on another thread),
// and many takers over few slots never hold more than the bound.

#include "common/pipeline/slot_bound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace slot_bound_test { namespace {

TEST(SlotBound, ATakerWaitsOnlyWhileEverySlotIsOut) {
  Common::SlotBound bound(2);
  Common::SlotBound::Slot first = bound.Take();
  Common::SlotBound::Slot second = bound.TryTake();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(bound.FreeSlots(), 0u);
  EXPECT_FALSE(bound.TryTake());

  Common::SlotBound::Slot third;
  std::thread taker([&] { third = bound.Take(); });
  while (bound.Waiters() < 1) std::this_thread::yield();
  EXPECT_FALSE(third);
  // Dropped on another thread than the one that took it.
  std::thread([slot = std::move(first)]() mutable { slot.Release(); }).join();
  taker.join();
  EXPECT_TRUE(third);
  EXPECT_EQ(bound.FreeSlots(), 0u);

  // Moved, a token still gives back one slot only.
  Common::SlotBound::Slot moved = std::move(second);
  EXPECT_FALSE(second);
  moved = Common::SlotBound::Slot();
  third.Release();
  third.Release();
  EXPECT_EQ(bound.FreeSlots(), 2u);
  EXPECT_EQ(Common::SlotBound(0).Slots(), 1u);
}

TEST(SlotBound, ManyTakersNeverHoldMoreThanTheBound) {
  Common::SlotBound bound(3);
  std::atomic<int> held{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const Common::SlotBound::Slot slot = bound.Take();
        const int now = ++held;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --held;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(bound.FreeSlots(), 3u);
  EXPECT_EQ(bound.Waiters(), 0u);
}

} }  // namespace slot_bound_test
