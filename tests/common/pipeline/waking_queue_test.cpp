// The queue the file archive's readers take their files from: every job
// once, the oldest first, no more workers than its most, no stall when the
// workers sleep, and its waiters woken.

#include "common/pipeline/waking_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace waking_queue_test {

struct Job {
  int number = 0;
  std::atomic<bool> done{false};
};
using JobPtr = std::shared_ptr<Job>;

TEST(WakingQueue, HandlesEveryJobOnceOnNoMoreWorkersThanItsMost) {
  constexpr int kJobs = 3000;
  constexpr unsigned int kMost = 3;
  std::vector<std::atomic<int>> seen(kJobs);
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::vector<JobPtr> jobs;
  {
    Common::WakingQueue<JobPtr> queue(
        [&](const JobPtr& job) {
          const int now = ++inside;
          int was = mostInside.load();
          while (now > was && !mostInside.compare_exchange_weak(was, now)) {
          }
          ++seen[static_cast<std::size_t>(job->number)];
          --inside;
          job->done.store(true);
        },
        kMost, 1000, 4);
    for (int i = 0; i < kJobs; ++i) {
      jobs.push_back(std::make_shared<Job>());
      jobs.back()->number = i;
      // Heavy and light jobs, so that both wake rules are met.
      ASSERT_TRUE(queue.Post(jobs.back(), i % 7 == 0 ? 4096 : 10));
    }
    EXPECT_LE(queue.Workers(), kMost);
    EXPECT_GE(queue.Workers(), 1u);
    // The end lets the workers empty the queue before it joins them.
  }
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)].load(), 1) << i;
  EXPECT_LE(mostInside.load(), static_cast<int>(kMost));
  EXPECT_TRUE(std::all_of(jobs.begin(), jobs.end(), [](const JobPtr& job) { return job->done.load(); }));
}

// One job at a time, each awaited before the next is posted: every worker
// is asleep or going to sleep at each Post, and the queue must wake one
// (none is awake) or the wait below never ends.
TEST(WakingQueue, AJobPostedWhileEveryWorkerSleepsIsTakenAndItsWaiterWoken) {
  Common::WakingQueue<JobPtr> queue([](const JobPtr& job) { job->done.store(true); }, 4, 1u << 30, 1000);
  for (int i = 0; i < 500; ++i) {
    auto job = std::make_shared<Job>();
    ASSERT_TRUE(queue.Post(job, 1));
    queue.Await([&job] { return job->done.load(); });
    ASSERT_TRUE(job->done.load()) << i;
  }
  EXPECT_EQ(queue.Workers(), 1u);
}

// With one worker the jobs are taken in the order they came, and a job
// held by the worker keeps the later ones queued, not lost.
TEST(WakingQueue, TakesTheOldestJobFirst) {
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  std::vector<int> order;
  std::vector<JobPtr> jobs;
  {
    Common::WakingQueue<JobPtr> queue(
        [&](const JobPtr& job) {
          std::unique_lock<std::mutex> hold(lock);
          if (job->number == 0) opened.wait(hold, [&] { return open; });
          order.push_back(job->number);
          job->done.store(true);
        },
        1, 0, 0);
    for (int i = 0; i < 50; ++i) {
      jobs.push_back(std::make_shared<Job>());
      jobs.back()->number = i;
      ASSERT_TRUE(queue.Post(jobs.back(), 100));
    }
    EXPECT_FALSE(jobs.back()->done.load());
    {
      const std::lock_guard<std::mutex> hold(lock);
      open = true;
    }
    opened.notify_all();
    queue.Await([&] { return jobs.back()->done.load(); });
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

}  // namespace waking_queue_test
