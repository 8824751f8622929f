#include "common/pipeline/work_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "common/pipeline/idle_pool.h"
#include "common/pipeline/pipeline_errors.h"
#include "common/pipeline/stage_thread.h"
#include "testing/failing_allocation.h"

namespace work_stage_test {

constexpr unsigned int kJobFailure = 0x70004;

struct Numbered final : Common::WorkStage::Job {
  explicit Numbered(int n, std::atomic<int>* alive = nullptr) : number(n), count(alive) {
    if (count) ++*count;
  }
  ~Numbered() override {
    if (count) --*count;
  }
  int number;
  std::atomic<int>* count;
  std::thread::id ranOn;
};

// What the workers saw, for the checks after the stage ended.
struct Seen {
  std::mutex lock;
  std::multiset<int> numbers;
  std::set<std::thread::id> madeOn;
  std::set<std::thread::id> goneOn;
  std::atomic<int> running{0};
  std::atomic<int> mostRunning{0};
};

class Recorder final : public Common::WorkStage::Worker {
 public:
  Recorder(Seen& seen, int failOn, std::chrono::milliseconds pause) : m_seen(seen), m_failOn(failOn), m_pause(pause) {
    const std::lock_guard<std::mutex> hold(m_seen.lock);
    m_seen.madeOn.insert(std::this_thread::get_id());
  }
  ~Recorder() override {
    const std::lock_guard<std::mutex> hold(m_seen.lock);
    m_seen.goneOn.insert(std::this_thread::get_id());
  }
  Common::Error Run(Common::WorkStage::Job& job) override {
    auto& numbered = static_cast<Numbered&>(job);
    const int now = ++m_seen.running;
    for (int most = m_seen.mostRunning.load(); now > most && !m_seen.mostRunning.compare_exchange_weak(most, now);) {
    }
    std::this_thread::sleep_for(m_pause);
    --m_seen.running;
    numbered.ranOn = std::this_thread::get_id();
    {
      const std::lock_guard<std::mutex> hold(m_seen.lock);
      m_seen.numbers.insert(numbered.number);
    }
    if (numbered.number == m_failOn) return Common::Error(COMMON_LOCATION, kJobFailure, "job failed");
    return Common::Error();
  }

 private:
  Seen& m_seen;
  int m_failOn;
  std::chrono::milliseconds m_pause;
};

Common::WorkStage::WorkerFactory RecorderFactory(Seen& seen, int failOn = -1,
                                                 std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  return [&seen, failOn, pause] { return std::make_unique<Recorder>(seen, failOn, pause); };
}

// Every job runs once, on the workers side by side; each worker's state is
// made and let go of on its own thread; the done jobs come back to the
// producer, and Finish lets go of the rest on the calling thread.
TEST(WorkStageTest, RunsEveryJobOnceAndHandsItBack) {
  Seen seen;
  std::atomic<int> alive{0};
  Common::WorkStage stage(RecorderFactory(seen, -1, std::chrono::milliseconds(2)), 2);
  ASSERT_EQ(stage.Start(4), 4u);
  EXPECT_EQ(stage.WorkerCount(), 4u);
  std::vector<std::unique_ptr<Common::WorkStage::Job>> back;
  for (int n = 0; n < 64; ++n) {
    ASSERT_TRUE(stage.Put(std::make_unique<Numbered>(n, &alive)).IsSuccess());
    for (auto& job : stage.TakeDone()) back.push_back(std::move(job));
  }
  ASSERT_TRUE(stage.Finish(false).IsSuccess());
  for (auto& job : stage.TakeDone()) back.push_back(std::move(job));
  // What was still done at Finish went there; nothing is left alive.
  EXPECT_EQ(alive.load(), static_cast<int>(back.size()));
  for (const auto& job : back) EXPECT_NE(static_cast<Numbered&>(*job).ranOn, std::this_thread::get_id());
  back.clear();
  EXPECT_EQ(alive.load(), 0);
  std::multiset<int> expected;
  for (int n = 0; n < 64; ++n) expected.insert(n);
  EXPECT_EQ(seen.numbers, expected);
  EXPECT_EQ(seen.madeOn.size(), 4u);
  EXPECT_EQ(seen.goneOn, seen.madeOn);
  EXPECT_EQ(seen.madeOn.count(std::this_thread::get_id()), 0u);
  EXPECT_GT(seen.mostRunning.load(), 1);
  // A second Finish answers the same.
  EXPECT_TRUE(stage.Finish(false).IsSuccess());
}

// The bound: a producer waits while workers x per-worker jobs wait, and a
// worker's failure ends that wait with the failure; the jobs still queued
// are never run, and every later Put is refused with the same failure.
TEST(WorkStageTest, FailureWakesTheBlockedProducerAndDropsTheQueue) {
  Seen seen;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  class Gated final : public Common::WorkStage::Worker {
   public:
    Gated(Seen& s, std::shared_future<void> g) : m_seen(s), m_gate(std::move(g)) {}
    Common::Error Run(Common::WorkStage::Job& job) override {
      m_gate.wait();
      const std::lock_guard<std::mutex> hold(m_seen.lock);
      m_seen.numbers.insert(static_cast<Numbered&>(job).number);
      return Common::Error(COMMON_LOCATION, kJobFailure, "job failed");
    }

   private:
    Seen& m_seen;
    std::shared_future<void> m_gate;
  };
  Common::WorkStage stage([&] { return std::make_unique<Gated>(seen, gate); }, 2);
  ASSERT_EQ(stage.Start(1), 1u);
  // Two jobs may wait: the third Put returns once the worker holds job 0,
  // and the queue is full from then on.
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(stage.Put(std::make_unique<Numbered>(n)).IsSuccess());
  std::atomic<bool> returned{false};
  Common::Error blocked;
  std::thread producer([&] {
    blocked = stage.Put(std::make_unique<Numbered>(3));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  release.set_value();
  producer.join();
  EXPECT_TRUE(blocked.Contains(kJobFailure));
  EXPECT_TRUE(stage.Stopped());
  const Common::Error again = stage.Put(std::make_unique<Numbered>(4));
  EXPECT_TRUE(again.Contains(kJobFailure));
  EXPECT_TRUE(stage.Finish(false).Contains(kJobFailure));
  // Only the job the worker held ran: the failure dropped the waiting ones.
  EXPECT_EQ(seen.numbers, std::multiset<int>{0});
}

// Cancellation from another thread ends a blocked Put and the stage
// answers PipelineCanceled; a failure after it does not replace it.
TEST(WorkStageTest, CancelEndsEveryWait) {
  Seen seen;
  Common::WorkStage stage(RecorderFactory(seen, -1, std::chrono::milliseconds(200)), 1);
  ASSERT_EQ(stage.Start(1), 1u);
  ASSERT_TRUE(stage.Put(std::make_unique<Numbered>(0)).IsSuccess());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stage.Cancel();
  });
  Common::Error answer;
  // Each job takes 200 ms: the producer is waiting for room when the
  // cancellation comes.
  for (int n = 1; n < 8 && answer.IsSuccess(); ++n) answer = stage.Put(std::make_unique<Numbered>(n));
  canceller.join();
  EXPECT_TRUE(answer.Contains(Common::PipelineCanceled::kCode));
  {
    // The worker may still be inside its job.
    const std::lock_guard<std::mutex> hold(seen.lock);
    EXPECT_LT(seen.numbers.size(), 3u);
  }
  stage.Fail(Common::Error(COMMON_LOCATION, kJobFailure, "late"));
  EXPECT_TRUE(stage.Failure().Contains(Common::PipelineCanceled::kCode));
  EXPECT_FALSE(stage.Failure().Contains(kJobFailure));
  EXPECT_TRUE(stage.Finish(false).Contains(Common::PipelineCanceled::kCode));
}

// Finish with `drop` lets go of the waiting jobs unrun; without, the
// workers finish them. An unbounded stage takes jobs before it starts.
TEST(WorkStageTest, FinishDrainsOrDrops) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    Seen seen;
    std::atomic<int> alive{0};
    Common::WorkStage stage(RecorderFactory(seen, -1, std::chrono::milliseconds(20)), 0);
    for (int n = 0; n < 10; ++n) ASSERT_TRUE(stage.Put(std::make_unique<Numbered>(n, &alive)).IsSuccess());
    EXPECT_TRUE(seen.numbers.empty());
    ASSERT_EQ(stage.Start(1), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(stage.Finish(drop).IsSuccess());
    EXPECT_EQ(alive.load(), 0);
    if (drop) {
      EXPECT_LT(seen.numbers.size(), 10u);
    } else {
      EXPECT_EQ(seen.numbers.size(), 10u);
    }
  }
  // A worker inside a long job sees the drop at its next look and ends it
  // there; a drop is no failure.
  class Steps final : public Common::WorkStage::Worker {
   public:
    Steps(const Common::WorkStage& stage, std::atomic<int>& steps) : m_stage(stage), m_steps(steps) {}
    Common::Error Run(Common::WorkStage::Job&) override {
      for (int i = 0; i < 1000 && !m_stage.Stopped(); ++i) {
        ++m_steps;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return Common::Error();
    }

   private:
    const Common::WorkStage& m_stage;
    std::atomic<int>& m_steps;
  };
  std::atomic<int> steps{0};
  Common::WorkStage* self = nullptr;
  Common::WorkStage longJobs([&] { return std::make_unique<Steps>(*self, steps); }, 1);
  self = &longJobs;
  ASSERT_EQ(longJobs.Start(1), 1u);
  ASSERT_TRUE(longJobs.Put(std::make_unique<Numbered>(0)).IsSuccess());
  while (steps.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(longJobs.Finish(true).IsSuccess());
  EXPECT_LT(steps.load(), 500);
  EXPECT_TRUE(longJobs.Failure().IsSuccess());

  // An ended stage starts nothing.
  Seen seen;
  Common::WorkStage ended(RecorderFactory(seen), 0);
  EXPECT_TRUE(ended.Finish(false).IsSuccess());
  EXPECT_EQ(ended.Start(2), 0u);
}

// Owners finish their stages in destructors, also when memory has run out
// (a backup that ends on the out-of-memory error): finishing, with work
// waiting or dropped, takes no memory of its own.
TEST(WorkStageTest, FinishTakesNoMemory) {
  for (bool drop : {false, true}) {
    for (bool started : {false, true}) {
      SCOPED_TRACE(testing::Message() << "drop " << drop << ", started " << started);
      Seen seen;
      std::atomic<int> alive{0};
      Common::WorkStage stage(RecorderFactory(seen), 0);
      for (int n = 0; n < 3; ++n) ASSERT_TRUE(stage.Put(std::make_unique<Numbered>(n, &alive)).IsSuccess());
      if (started) {
        ASSERT_EQ(stage.Start(1), 1u);
        for (;;) {
          {
            const std::lock_guard<std::mutex> hold(seen.lock);
            if (seen.numbers.size() == 3) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      Common::Error finished;
      Testing::FailAllocationsHere(true);
      try {
        finished = stage.Finish(drop);
      } catch (const std::bad_alloc&) {
        finished = Common::OutOfMemoryError();
      }
      Testing::FailAllocationsHere(false);
      EXPECT_TRUE(finished.IsSuccess()) << finished.GetCode();
      EXPECT_EQ(alive.load(), 0);
    }
  }
}

// A bounded stage with no worker cannot take work: it says so rather than
// have the producer wait for ever. A worker that throws stops the stage as
// one that answers its failure does.
TEST(WorkStageTest, RefusesWhatNobodyWouldDoAndTakesAThrownFailure) {
  Seen seen;
  Common::WorkStage idle(RecorderFactory(seen), 2);
  EXPECT_TRUE(idle.Put(std::make_unique<Numbered>(0)).Contains(Common::kPipelineInternalError));
  // No thread to be had: the stage says so, and the caller does the work.
  Common::FailStageThreadStartsForTesting(1000);
  Common::WorkStage starved(RecorderFactory(seen), 2);
  const unsigned int started = starved.Start(4);
  Common::FailStageThreadStartsForTesting(0);
  EXPECT_EQ(started, 0u);
  EXPECT_TRUE(starved.Put(std::make_unique<Numbered>(0)).Contains(Common::kPipelineInternalError));
  EXPECT_TRUE(seen.numbers.empty());

  class Thrower final : public Common::WorkStage::Worker {
   public:
    Common::Error Run(Common::WorkStage::Job&) override { throw Common::Error(COMMON_LOCATION, kJobFailure, "thrown"); }
  };
  Common::WorkStage stage([] { return std::make_unique<Thrower>(); }, 0);
  ASSERT_EQ(stage.Start(2), 2u);
  ASSERT_TRUE(stage.Put(std::make_unique<Numbered>(0)).IsSuccess());
  EXPECT_TRUE(stage.Finish(false).Contains(kJobFailure));
}

// Drop forgets the work given so far without ending the stage: the waiting
// jobs never run, the one under way is waited for, and all of them are let
// go of on the producer's thread; later jobs run and come back, WaitDone
// ends when nothing more can come, and a failure outlives a drop.
TEST(WorkStageTest, DropForgetsTheWorkGivenAndGoesOn) {
  Seen seen;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  class HeldFirst final : public Common::WorkStage::Worker {
   public:
    HeldFirst(Seen& s, std::promise<void>& holding, std::shared_future<void> g)
        : m_seen(s), m_holding(holding), m_gate(std::move(g)) {}
    Common::Error Run(Common::WorkStage::Job& job) override {
      const int number = static_cast<Numbered&>(job).number;
      if (number == 0) {
        m_holding.set_value();
        m_gate.wait();
      }
      const std::lock_guard<std::mutex> hold(m_seen.lock);
      m_seen.numbers.insert(number);
      if (number == 9) return Common::Error(COMMON_LOCATION, kJobFailure, "job failed");
      return Common::Error();
    }

   private:
    Seen& m_seen;
    std::promise<void>& m_holding;
    std::shared_future<void> m_gate;
  };
  std::promise<void> holding;
  std::atomic<int> alive{0};
  Common::WorkStage stage([&] { return std::make_unique<HeldFirst>(seen, holding, gate); }, 0);
  // Before any worker runs nothing can come.
  EXPECT_FALSE(stage.WaitDone());
  ASSERT_EQ(stage.Start(1), 1u);
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(stage.Put(std::make_unique<Numbered>(n, &alive)).IsSuccess());
  holding.get_future().wait();
  std::atomic<bool> dropped{false};
  std::thread producer([&] {
    stage.Drop();
    dropped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(dropped.load());
  release.set_value();
  producer.join();
  EXPECT_EQ(alive.load(), 0);
  EXPECT_TRUE(stage.TakeDone().empty());
  EXPECT_FALSE(stage.Stopped());

  ASSERT_TRUE(stage.Put(std::make_unique<Numbered>(5, &alive)).IsSuccess());
  ASSERT_TRUE(stage.WaitDone());
  std::vector<std::unique_ptr<Common::WorkStage::Job>> done = stage.TakeDone();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(static_cast<Numbered&>(*done[0]).number, 5);
  done.clear();
  // Nothing waits and nothing is under way.
  EXPECT_FALSE(stage.WaitDone());

  ASSERT_TRUE(stage.Put(std::make_unique<Numbered>(9, &alive)).IsSuccess());
  while (!stage.Stopped()) static_cast<void>(stage.WaitDone());
  stage.Drop();
  EXPECT_TRUE(stage.Failure().Contains(kJobFailure));
  EXPECT_FALSE(stage.WaitDone());
  EXPECT_TRUE(stage.Put(std::make_unique<Numbered>(10, &alive)).Contains(kJobFailure));
  EXPECT_TRUE(stage.Finish(false).Contains(kJobFailure));
  EXPECT_EQ(alive.load(), 0);
  EXPECT_EQ(seen.numbers, (std::multiset<int>{0, 5, 9}));
}

// A stage that grows as its work comes: each added worker runs a loop job
// that lives until its owner says stop, side by side with the others (a
// worker held in one loop leaves the next loop job to the next worker);
// an added worker that cannot be had says why, and an ended stage adds none.
TEST(WorkStageTest, GrowsByAWorkerAndRunsLoopJobsSideBySide) {
  Common::WorkStage stage(Common::FunctionWorkers(), 0);
  std::mutex lock;
  std::condition_variable changed;
  bool stop = false;
  int looping = 0;
  const auto loop = [&]() -> Common::Error {
    std::unique_lock<std::mutex> hold(lock);
    ++looping;
    changed.notify_all();
    changed.wait(hold, [&] { return stop; });
    --looping;
    return Common::Error();
  };
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(stage.AddWorker());
    ASSERT_TRUE(stage.Put(std::make_unique<Common::FunctionJob>(loop)).IsSuccess());
    std::unique_lock<std::mutex> hold(lock);
    // Each loop waits for stop: the new one runs only on the new worker.
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(20), [&] { return looping == n; }));
  }
  EXPECT_EQ(stage.WorkerCount(), 3u);
  // Start after growth answers the count and starts no more.
  EXPECT_EQ(stage.Start(8), 3u);

  Common::FailStageThreadStartsForTesting(1);
  Common::Error why;
  EXPECT_FALSE(stage.AddWorker(true, &why));
  Common::FailStageThreadStartsForTesting(0);
  EXPECT_TRUE(why.Failed());
  EXPECT_EQ(stage.WorkerCount(), 3u);

  {
    const std::lock_guard<std::mutex> hold(lock);
    stop = true;
  }
  changed.notify_all();
  // A loop job's failure is the stage's own.
  ASSERT_TRUE(stage.AddWorker(true));
  ASSERT_TRUE(stage.Put(std::make_unique<Common::FunctionJob>(
                            [] { return Common::Error(COMMON_LOCATION, kJobFailure, "loop failed"); }))
                  .IsSuccess());
  EXPECT_TRUE(stage.Finish(false).Contains(kJobFailure));
  EXPECT_EQ(looping, 0);
  EXPECT_FALSE(stage.AddWorker());
  EXPECT_EQ(stage.WorkerCount(), 4u);
}

// A round runs the work on the caller and beside it, and returns only
// when every thread has returned.
TEST(WorkStageTest, RoundSharesATableAndJoins) {
  constexpr int kRows = 2000;
  std::vector<std::atomic<int>> rows(kRows);
  std::atomic<int> next{0};
  std::mutex lock;
  std::set<std::thread::id> threads;
  Common::RunRound(4, [&] {
    {
      const std::lock_guard<std::mutex> hold(lock);
      threads.insert(std::this_thread::get_id());
    }
    for (int row; (row = next.fetch_add(1)) < kRows;) {
      if (row % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++rows[static_cast<std::size_t>(row)];
    }
  });
  for (const std::atomic<int>& row : rows) EXPECT_EQ(row.load(), 1);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u);
  EXPECT_GE(threads.size(), 2u);
  bool ran = false;
  Common::RunRound(1, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

// Idle objects: the one given back last comes first, the bound lets go of
// the rest, and the pool serves several threads at once.
TEST(IdlePoolTest, LastInFirstOutBoundedAndShared) {
  Common::IdlePool<std::unique_ptr<int>> pool(2);
  std::unique_ptr<int> out;
  EXPECT_FALSE(pool.Take(out));
  pool.Give(std::make_unique<int>(1));
  pool.Give(std::make_unique<int>(2));
  pool.Give(std::make_unique<int>(3));
  EXPECT_EQ(pool.IdleCount(), 2u);
  ASSERT_TRUE(pool.Take(out));
  EXPECT_EQ(*out, 2);
  ASSERT_TRUE(pool.Take(out));
  EXPECT_EQ(*out, 1);
  EXPECT_FALSE(pool.Take(out));
  EXPECT_EQ(*out, 1);

  Common::IdlePool<std::vector<char>> buffers;
  std::vector<char> buffer(4096);
  const char* storage = buffer.data();
  buffers.Give(std::move(buffer));
  std::vector<char> again;
  ASSERT_TRUE(buffers.Take(again));
  EXPECT_EQ(again.data(), storage);

  Common::IdlePool<std::unique_ptr<int>> shared;
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t)
    users.emplace_back([&shared, t] {
      for (int i = 0; i < 500; ++i) {
        std::unique_ptr<int> object;
        if (!shared.Take(object)) object = std::make_unique<int>(t);
        shared.Give(std::move(object));
      }
    });
  for (std::thread& user : users) user.join();
  EXPECT_GE(shared.IdleCount(), 1u);
  EXPECT_LE(shared.IdleCount(), 4u);
  shared.Clear();
  EXPECT_EQ(shared.IdleCount(), 0u);
}

}  // namespace work_stage_test
