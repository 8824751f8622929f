// Each thread's value of a ThreadSlots: its own, freed when the thread ends,
// and those of threads still alive freed with the slots.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/thread_slots.h"

namespace thread_slots_test {

std::atomic<int> g_alive{0};

struct Counted {
  Counted() { ++g_alive; }
  ~Counted() { --g_alive; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  int value = 0;
};

TEST(ThreadSlotsThreads, EachThreadHasItsOwnValueFreedAtItsEnd) {
  g_alive = 0;
  {
    Common::ThreadSlots<Counted> slots;
    EXPECT_EQ(slots.Existing(), nullptr) << "nothing is made before first use";
    Counted* mine = slots.Own();
    ASSERT_NE(mine, nullptr);
    mine->value = -1;
    EXPECT_EQ(slots.Own(), mine);
    std::vector<std::thread> threads;
    for (int i = 1; i <= 4; ++i)
      threads.emplace_back([&slots, i] {
        EXPECT_EQ(slots.Existing(), nullptr);
        Counted* own = slots.Own();
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->value, 0);
        own->value = i;
        std::this_thread::yield();
        EXPECT_EQ(slots.Existing()->value, i);
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(g_alive, 1) << "an ended thread's value was not freed";
    EXPECT_EQ(slots.Existing()->value, -1);
  }
  EXPECT_EQ(g_alive, 0) << "the slots' destruction left a value behind";
}

// A thread still alive when the slots go: its value goes with them, and its
// end later calls nothing of theirs.
TEST(ThreadSlotsThreads, TheSlotsTakeTheValuesOfLiveThreadsAlong) {
  g_alive = 0;
  std::mutex mutex;
  std::condition_variable changed;
  int step = 0;
  auto slots = std::make_unique<Common::ThreadSlots<Counted>>();
  std::thread live([&] {
    ASSERT_NE(slots->Own(), nullptr);
    std::unique_lock<std::mutex> lock(mutex);
    step = 1;
    changed.notify_all();
    changed.wait(lock, [&] { return step == 2; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return step == 1; });
  }
  EXPECT_EQ(g_alive, 1);
  slots.reset();
  EXPECT_EQ(g_alive, 0);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    step = 2;
  }
  changed.notify_all();
  live.join();
  EXPECT_EQ(g_alive, 0);
}

}  // namespace thread_slots_test
