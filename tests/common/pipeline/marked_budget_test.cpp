// The marked budget and the write memory limit it is sized from: the limit
// on machines of any memory size, the marks, the capacity each request is
// charged, who waits for room and who is let go, and many threads taking
// and giving back at once.

#include "common/pipeline/marked_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "common/pipeline/write_memory.h"

namespace marked_budget_test { namespace {

// A block as a budget's users make one: it gives its capacity back when it
// is destroyed.
struct TestBlock {
  Common::MarkedBudget<TestBlock>* budget = nullptr;
  std::uint64_t capacity = 0;
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
  ~TestBlock() {
    if (budget) budget->Uncharge(capacity);
  }
};
using Budget = Common::MarkedBudget<TestBlock>;
using Block = Budget::Handle;

Block Credit(Budget& budget, void* owner, std::uint64_t size) {
  return budget.Credit(owner, size, [&budget](std::uint64_t capacity) {
    auto block = std::make_unique<TestBlock>();
    block->budget = &budget;
    block->capacity = capacity;
    return block;
  });
}

void AwaitWaiters(const Budget& budget, unsigned int n) {
  while (budget.Waiters() < n) std::this_thread::yield();
}

TEST(WriteMemory, TheLimitIsATwentiethOfMemoryWithinItsBounds) {
  const struct {
    unsigned long long memory;
    std::uint32_t limit;
  } cases[] = {
      {16ull << 30, 67108864},  // above the most: capped at 64 MiB
      {512ull << 20, 26843545},
      {100ull << 20, 8404992},  // below the least: raised to it
      {0, 8404992},
      {20ull * 8404992, 8404992},
      {20ull * 8404992 + 20, 8404993},
      {20ull * 52428800 + 20, 52428801},  // a twentieth still
      {20ull * 67108864 - 20, 67108863},
      {20ull * 67108864 + 19, 67108864},
      {20ull * 67108864 + 20, 67108864},
  };
  for (const auto& c : cases) EXPECT_EQ(Common::CalculateMaxMemory(c.memory), c.limit) << c.memory;
  const std::uint32_t here = Common::CalculateMaxMemory();
  EXPECT_GE(here, Common::kMinMemoryLimit);
  EXPECT_LE(here, Common::kMaxMemoryLimit);
}

TEST(MarkedBudget, MarksAndCapacitiesFollowTheLimitAndTheRequest) {
  const struct {
    std::uint32_t limit, low, high;
  } marks[] = {
      {0, 525312, 1050624},       {525312, 525312, 1050624},     {1050623, 525312, 1575935},
      {1050625, 525313, 1575937}, {52428800, 51903488, 52954112}, {UINT32_MAX, UINT32_MAX - 525312, UINT32_MAX},
  };
  for (const auto& c : marks) {
    const Budget budget(c.limit);
    EXPECT_EQ(budget.LowMark(), c.low) << c.limit;
    EXPECT_EQ(budget.HighMark(), c.high) << c.limit;
  }
  const struct {
    std::uint64_t request, length, capacity;
  } sizes[] = {
      {0, 0, 128},          {128, 128, 128},          {129, 129, 65536},        {65536, 65536, 65536},
      {100000, 100000, 100000}, {UINT64_MAX, 65536, 65536},
  };
  for (const auto& c : sizes) {
    Budget budget(8404992);
    Block block = Credit(budget, nullptr, c.request);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->length, c.length) << c.request;
    EXPECT_EQ(block->capacity, c.capacity) << c.request;
    EXPECT_EQ(budget.Used(), c.capacity) << c.request;
    block.reset();
    EXPECT_EQ(budget.Used(), 0u) << c.request;
  }
}

TEST(MarkedBudget, AMakerThatFailsLeavesNothingChargedAndWakesTheWaiters) {
  Budget budget(0);
  int owner = 0;
  std::vector<Block> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(Credit(budget, &owner, 65536));
  // The last room is charged to a request whose maker fails; the waiter
  // that came while it was charged gets it back: room a failed request
  // held is still room. (The waiter starts inside the maker, so that it
  // cannot take the room before the failing request is charged.)
  blocks.pop_back();
  Block got;
  std::thread waiter;
  EXPECT_FALSE(budget.Credit(&owner, 65536, [&](std::uint64_t) {
    waiter = std::thread([&] { got = Credit(budget, &owner, 65536); });
    AwaitWaiters(budget, 1);
    return Block();
  }));
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(budget.Used(), 8u * 65536u);
}

TEST(MarkedBudget, WaitersTakeWhatComesBackAndTheNamedOneGoesToTheHighMark) {
  Budget budget(0);
  int filler = 0, first = 0, second = 0;
  std::vector<Block> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(Credit(budget, &filler, 65536));
  // A block kept at the low mark goes to a waiter, not to a new charge.
  Block back;
  std::thread waiter([&] { back = Credit(budget, &filler, 65536); });
  AwaitWaiters(budget, 1);
  budget.Keep(blocks.back());
  waiter.join();
  ASSERT_TRUE(back);
  EXPECT_EQ(budget.Used(), 8u * 65536u);

  Block a, b;
  std::thread ta([&] { a = Credit(budget, &first, 65536); });
  std::thread tb([&] { b = Credit(budget, &second, 65536); });
  AwaitWaiters(budget, 2);
  budget.SetHighPriority(&first);
  ta.join();
  ASSERT_TRUE(a);
  AwaitWaiters(budget, 1);
  EXPECT_FALSE(b);
  budget.SetHighPriority(&second);
  tb.join();
  ASSERT_TRUE(b);
  EXPECT_LE(budget.Used(), budget.HighMark());

  // Alone a request above every mark is served; beside another it waits
  // for that one to go.
  std::vector<Block>().swap(blocks);
  back.reset();
  a.reset();
  b.reset();
  EXPECT_EQ(budget.Used(), 0u);
  Block other = Credit(budget, &filler, 65536);
  Block huge;
  std::thread big([&] { huge = Credit(budget, &filler, 10u << 20); });
  AwaitWaiters(budget, 1);
  EXPECT_FALSE(huge);
  other.reset();
  big.join();
  ASSERT_TRUE(huge);
  EXPECT_EQ(budget.Used(), 10u << 20);
}

// Many threads over a small budget: none stays asleep and every charge
// comes back (ThreadSanitizer watches the rest).
TEST(MarkedBudget, ManyThreadsTakingAndGivingBackEndWithNothingCharged) {
  Budget budget(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&budget, t] {
      int self = 0;
      for (int i = 0; i < 300; ++i) {
        if (t == 0 && i % 50 == 0) budget.SetHighPriority(i % 100 == 0 ? &self : nullptr);
        Block block = Credit(budget, &self, (i + t) % 3 == 0 ? 64 : 65536);
        if (!block) continue;
        if (i % 2 == 0) budget.Keep(block);
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(budget.Waiters(), 0u);
  budget.Clear();
  EXPECT_EQ(budget.Used(), 0u);
}

} }  // namespace marked_budget_test
