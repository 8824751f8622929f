// The thread that runs ahead of its consumer (the file archive's walk):
// every step in order, never more than its most waiting, a parking step
// holding it until Resume, what ends it reaching the consumer, and what the
// consumer is done with let go on it.

#include "common/pipeline/ahead_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ahead_queue_test {

struct Step {
  int number = -1;
};
using Queue = Common::AheadQueue<Step, std::shared_ptr<int>>;

TEST(AheadQueue, HandsOverEveryStepInOrderAndHoldsNoMoreThanItsMost) {
  constexpr std::size_t kMost = 16, kBatch = 4;
  std::atomic<int> made{0};
  Queue queue([&] { return Step{made++}; }, [](const Step&) { return false; }, kMost, kBatch);
  ASSERT_TRUE(queue.Start());
  for (int i = 0; i < 20000; ++i) {
    queue.Next();
    ASSERT_EQ(queue.Current().number, i);
    // Handed over and not yet taken, plus the batch in the making.
    ASSERT_LE(made.load() - (i + 1), static_cast<int>(kMost + kBatch));
  }
  queue.Stop();
}

TEST(AheadQueue, AParkingStepHoldsTheThreadUntilResume) {
  std::atomic<int> made{0};
  Queue queue([&] { return Step{made++}; }, [](const Step& step) { return step.number % 100 == 99; }, 512, 32);
  ASSERT_TRUE(queue.Start());
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) {
      queue.Next();
      ASSERT_EQ(queue.Current().number, round * 100 + i);
    }
    // The consumer has the parking step: nothing is made behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(made.load(), (round + 1) * 100);
    queue.Resume();
  }
  queue.Next();
  EXPECT_EQ(queue.Current().number, 300);
}

TEST(AheadQueue, WhatEndsTheThreadReachesTheConsumer) {
  int made = 0;
  Queue queue(
      [&] {
        if (made == 40) throw std::runtime_error("no more steps");
        return Step{made++};
      },
      [](const Step&) { return false; }, 512, 32);
  ASSERT_TRUE(queue.Start());
  // The first batch is handed over; the throw in the second ends the thread.
  int taken = 0;
  try {
    for (;;) {
      queue.Next();
      ASSERT_EQ(queue.Current().number, taken);
      ++taken;
    }
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "no more steps");
  }
  EXPECT_EQ(taken, 32);
}

TEST(AheadQueue, WhatTheConsumerIsDoneWithIsLetGoOnTheThreadAhead) {
  std::atomic<int> freed{0};
  std::atomic<int> freedHere{0};
  const std::thread::id consumer = std::this_thread::get_id();
  Queue queue([] { return Step{0}; }, [](const Step&) { return false; }, 4, 2);
  ASSERT_TRUE(queue.Start());
  for (int i = 0; i < 64; ++i) {
    queue.Next();
    queue.Bury(std::shared_ptr<int>(new int(i), [&](int* p) {
      delete p;
      if (std::this_thread::get_id() == consumer) ++freedHere;
      ++freed;
    }));
  }
  // Buried a batch at a time; the thread lets each batch go when it
  // wakes, which it does for them even with no room for steps.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (freed.load() < 64 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(freed.load(), 64);
  EXPECT_EQ(freedHere.load(), 0);
  queue.Stop();
}

TEST(AheadQueue, WhatIsLetGoGoesInOrderEachBeforeAStepIsMade) {
  // The thread's log: 'm' for a step made, the number of a thing let go.
  std::mutex lock;
  std::vector<int> log;
  const auto note = [&](int what) {
    const std::lock_guard<std::mutex> hold(lock);
    log.push_back(what);
  };
  constexpr int kMade = -1;
  Queue queue([&] { note(kMade); return Step{0}; }, [](const Step&) { return false; }, 64, 4);
  ASSERT_TRUE(queue.Start());
  constexpr int kSteps = 400;
  for (int i = 0; i < kSteps; ++i) {
    queue.Next();
    queue.Bury(std::shared_ptr<int>(new int(i), [&](int* p) {
      note(*p);
      delete p;
    }));
  }
  queue.Stop();
  const std::lock_guard<std::mutex> hold(lock);
  int next = 0, beforeStep = 0, beforeAnother = 0;
  for (std::size_t at = 0; at < log.size(); ++at) {
    if (log[at] == kMade) continue;
    EXPECT_EQ(log[at], next) << "let go out of the order it came";
    ++next;
    if (at + 1 < log.size()) ++(log[at + 1] == kMade ? beforeStep : beforeAnother);
  }
  // A batch let go all at once would put most of them before another.
  EXPECT_GT(beforeStep, 3 * beforeAnother) << beforeStep << " before a step, " << beforeAnother << " before another";
  EXPECT_GT(next, kSteps / 2);
}

}  // namespace ahead_queue_test
