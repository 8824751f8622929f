#include "common/pipeline/job_queue.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sync.h"

namespace job_queue_test {

// What a failing worker throws; the queue hands it on unchanged.
constexpr unsigned int kWorkerFailure = 0x70004;

// Shared bookkeeping of every worker object of one queue.
struct Log {
  std::mutex lock;
  std::vector<int> processed;
  std::vector<int> recycled;
  std::atomic<int> clones{0};
  std::atomic<int> cloneCalls{0};
  int failOn = -1;
  bool failAll = false;
  Semaphore* gate = nullptr;  // when set, each job waits for one signal
  std::atomic<int> entered{0};  // jobs that reached Process
};

class Worker : public Common::JobQueue::Thread {
 public:
  Worker(Log& log, bool cloning) : m_log(log), m_cloning(cloning) {}
  void Process(void* job) override {
    std::unique_ptr<int> value(static_cast<int*>(job));
    ++m_log.entered;
    if (m_log.gate) m_log.gate->Wait();
    if (*value == m_log.failOn || m_log.failAll) throw Common::Error(COMMON_LOCATION, kWorkerFailure, "worker failure");
    std::lock_guard<std::mutex> g(m_log.lock);
    m_log.processed.push_back(*value);
  }
  void Recycle(void* job) override {
    std::unique_ptr<int> value(static_cast<int*>(job));
    std::lock_guard<std::mutex> g(m_log.lock);
    m_log.recycled.push_back(*value);
  }
  Thread* Clone() const override {
    ++m_log.cloneCalls;
    if (!m_cloning) return nullptr;
    ++m_log.clones;
    return new Worker(m_log, true);
  }

 private:
  Log& m_log;
  bool m_cloning;
};

class JobQueueTest : public ::testing::TestWithParam<unsigned int> {
 protected:
  void SetUp() override { Common::SetProcessorCountForTesting(GetParam()); }
  void TearDown() override { Common::SetProcessorCountForTesting(0); }
};

TEST_P(JobQueueTest, WorkerCountFollowsCloningAndProcessors) {
  Log log;
  {
    Common::JobQueue single(new Worker(log, false), 4);
    EXPECT_EQ(single.GetWorkerCount(), 1u);
    single.DoFinish(true);
  }
  EXPECT_EQ(log.cloneCalls.load(), GetParam() >= 2 ? 1 : 0);
  Log many;
  Common::JobQueue q(new Worker(many, true), 4);
  EXPECT_EQ(q.GetWorkerLimit(), GetParam());
  EXPECT_EQ(many.clones.load(), static_cast<int>(GetParam()) - 1);
  q.DoFinish(true);
}

// A thread is started with the queue and another only for a job queued
// while every started worker is busy: a queue whose jobs trickle in keeps
// one, a busy one reaches its limit and no more.
TEST_P(JobQueueTest, WorkersStartAsBusyWorkersLeaveJobsWaiting) {
  Log log;
  Semaphore gate(0);
  log.gate = &gate;
  const unsigned int n = GetParam();
  Common::JobQueue q(new Worker(log, true), 2 * n + 2);
  EXPECT_EQ(q.GetWorkerCount(), 1u);
  for (unsigned int i = 0; i < 2 * n + 2; ++i) q.NewJob(new int(static_cast<int>(i)));
  EXPECT_EQ(q.GetWorkerCount(), n);
  gate.Signal(2 * n + 2);
  q.DoFinish(true);
  EXPECT_EQ(log.processed.size(), 2 * n + 2);

  Log calm;
  Common::JobQueue one(new Worker(calm, true), 4);
  for (int i = 0; i < 20; ++i) {
    one.NewJob(new int(i));
    // Until the worker waits again, a job would find it busy.
    while (true) {
      {
        std::lock_guard<std::mutex> g(calm.lock);
        if (calm.processed.size() == static_cast<std::size_t>(i + 1)) break;
      }
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_LE(one.GetWorkerCount(), 2u);
  one.DoFinish(true);
}

// Without the test's override a cloning kind runs one worker per processor
// of the process's affinity mask, not of the machine.
TEST(JobQueueWorkers, OneWorkerPerProcessorOfTheAffinityMask) {
  Common::SetProcessorCountForTesting(0);
  std::thread pinned([] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(Common::OnlineProcessorCount(), 1u);
    Log log;
    Common::JobQueue q(new Worker(log, true), 4);
    EXPECT_EQ(q.GetWorkerCount(), 1u);
    EXPECT_EQ(log.clones.load(), 0);
    q.DoFinish(true);
  });
  pinned.join();
}

TEST_P(JobQueueTest, DrainingProcessesEveryJobAndASingleWorkerKeepsOrder) {
  for (bool cloning : {false, true}) {
    Log log;
    Common::JobQueue q(new Worker(log, cloning), 3);
    for (int i = 0; i < 200; ++i) q.NewJob(new int(i));
    q.DoFinish(true);
    ASSERT_EQ(log.processed.size(), 200u);
    EXPECT_TRUE(log.recycled.empty());
    if (!cloning || GetParam() == 1) {
      for (int i = 0; i < 200; ++i) EXPECT_EQ(log.processed[i], i);
    }
    q.DoFinish(true);  // a second call does nothing
  }
}

TEST_P(JobQueueTest, AbortRecyclesWaitingJobsUnprocessed) {
  Log log;
  Semaphore gate(0);
  log.gate = &gate;
  Common::JobQueue q(new Worker(log, false), 4);
  for (int i = 0; i < 5; ++i) q.NewJob(new int(i));  // one in Process, four waiting
  // Let the worker finish whatever it holds once the abort has emptied the
  // ring; the abort itself never processes a waiting job.
  std::thread release([&] {
    while (true) {
      {
        std::lock_guard<std::mutex> g(log.lock);
        if (!log.recycled.empty()) break;
      }
      std::this_thread::yield();
    }
    gate.Signal(5);
  });
  q.DoFinish(false);
  release.join();
  EXPECT_EQ(log.processed.size() + log.recycled.size(), 5u);
  EXPECT_GE(log.recycled.size(), 4u);
  try {
    q.NewJob(new int(99));
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    Common::WString t = e.GetText();
    EXPECT_EQ(e.GetCode(), 0x70001u);
    EXPECT_EQ(std::string(t.begin(), t.end()), "Internal error: shutdown in progress");
  }
  EXPECT_EQ(log.recycled.back(), 99);
}

TEST_P(JobQueueTest, AFailedJobIsRethrownByNewJobAndOnceByDoFinish) {
  for (bool cloning : {false, true}) {
    Log log;
    log.failAll = true;
    auto q = std::make_unique<Common::JobQueue>(new Worker(log, cloning), 2);
    // Every worker fails on its first job; at the latest the producer blocks
    // on the full ring and is woken by the failure.
    int queued = 0;
    try {
      for (; queued < 100; ++queued) q->NewJob(new int(queued));
      ADD_FAILURE() << "no failure reached the producer";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), kWorkerFailure);
    }
    EXPECT_LE(queued, static_cast<int>(2 + q->GetWorkerCount()));
    try {
      q->NewJob(new int(5000));
      ADD_FAILURE();
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), kWorkerFailure);
    }
    EXPECT_EQ(log.recycled.back(), 5000);
    try {
      q->DoFinish(true);
      ADD_FAILURE();
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), kWorkerFailure);
    }
    EXPECT_NO_THROW(q->DoFinish(true));
    EXPECT_NO_THROW(q.reset());
    EXPECT_TRUE(log.processed.empty());
    // Every job was either failed by a worker or recycled: nothing leaks.
  }
}

TEST_P(JobQueueTest, AFullRingBlocksTheProducerUntilAWorkerTakesAJob) {
  Log log;
  Semaphore gate(0);
  log.gate = &gate;
  Common::JobQueue q(new Worker(log, false), 1);
  q.NewJob(new int(0));  // the worker takes it and waits at the gate
  // Wait until the worker holds job 0, so job 1 sits in the ring.
  std::atomic<bool> second{false};
  q.NewJob(new int(1));
  std::thread producer([&] {
    q.NewJob(new int(2));
    second = true;
  });
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  EXPECT_FALSE(second.load());
  gate.Signal(3);
  producer.join();
  EXPECT_TRUE(second.load());
  q.DoFinish(true);
  EXPECT_EQ(log.processed, (std::vector<int>{0, 1, 2}));
}

// A kind whose clones run out after the first: the queue runs with the
// workers it has instead of trusting every Clone.
class ScarceWorker : public Worker {
 public:
  ScarceWorker(Log& log, int* left) : Worker(log, false), m_left(left) {}
  Thread* Clone() const override {
    if (*m_left == 0) return nullptr;
    --*m_left;
    return new ScarceWorker(*this);
  }

 private:
  int* m_left;
};

TEST_P(JobQueueTest, MissingClonesLeaveFewerWorkers) {
  Log log;
  int left = 1;
  Common::JobQueue q(new ScarceWorker(log, &left), 2);
  EXPECT_EQ(q.GetWorkerLimit(), GetParam() >= 2 ? 2u : 1u);
  for (int i = 0; i < 50; ++i) q.NewJob(new int(i));
  q.DoFinish(true);
  EXPECT_EQ(log.processed.size(), 50u);
}

TEST_P(JobQueueTest, WorkersThatCannotStartAreLeftOutAndNoneIsRefused) {
  const unsigned int n = GetParam();
  for (unsigned int refused : {1u, n - 1}) {
    if (refused == 0 || (refused == n - 1 && n <= 2)) continue;
    SCOPED_TRACE(refused);
    Log log;
    Semaphore gate(0);
    log.gate = &gate;
    {
      Common::JobQueue q(new Worker(log, true), 2 * n);
      // The first start succeeds; the next `refused` are refused, and the
      // queue tries no more after the first refusal.
      Common::FailThreadStartsForTesting(refused);
      for (unsigned int i = 0; i < 2 * n; ++i) q.NewJob(new int(static_cast<int>(i)));
      EXPECT_EQ(q.GetWorkerCount(), 1u);
      gate.Signal(2 * n);
      q.DoFinish(true);
      Common::FailThreadStartsForTesting(0);
    }
    EXPECT_EQ(log.processed.size(), 2 * n);
  }
}

// A queue that cannot start a single thread runs each job on the thread that
// queues it, in order, one caller at a time; a failure is thrown to that
// caller, then by the draining finish, and later jobs are recycled.
TEST_P(JobQueueTest, WithoutAnyThreadTheJobsRunOnTheProducersThreadsInOrder) {
  for (bool cloning : {false, true}) {
    SCOPED_TRACE(cloning);
    Log log;
    Common::FailThreadStartsForTesting(1000);
    Common::JobQueue q(new Worker(log, cloning), 2);
    Common::FailThreadStartsForTesting(0);
    EXPECT_EQ(q.GetWorkerCount(), 0u);
    for (int i = 0; i < 50; ++i) {
      q.NewJob(new int(i));
      EXPECT_EQ(log.processed.size(), static_cast<std::size_t>(i + 1));
    }
    // Producers on several threads: the worker object is never entered twice.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    struct Counting : Worker {
      Counting(Log& log, std::atomic<int>& inside, std::atomic<bool>& overlapped)
          : Worker(log, false), m_inside(inside), m_overlapped(overlapped) {}
      void Process(void* job) override {
        if (++m_inside != 1) m_overlapped = true;
        std::this_thread::yield();
        Worker::Process(job);
        --m_inside;
      }
      std::atomic<int>& m_inside;
      std::atomic<bool>& m_overlapped;
    };
    Log shared;
    Common::FailThreadStartsForTesting(1000);
    Common::JobQueue many(new Counting(shared, inside, overlapped), 2);
    Common::FailThreadStartsForTesting(0);
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
      producers.emplace_back([&many, t] {
        for (int i = 0; i < 100; ++i) many.NewJob(new int(t * 100 + i));
      });
    for (std::thread& p : producers) p.join();
    many.DoFinish(true);
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(shared.processed.size(), 400u);
    EXPECT_EQ(many.GetWorkerCount(), 0u);
    q.DoFinish(true);
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(log.processed, expected);
  }

  Log failing;
  failing.failOn = 3;
  Common::FailThreadStartsForTesting(1000);
  Common::JobQueue q(new Worker(failing, false), 2);
  Common::FailThreadStartsForTesting(0);
  for (int i = 0; i < 3; ++i) q.NewJob(new int(i));
  for (int i = 3; i < 5; ++i) {
    try {
      q.NewJob(new int(i));
      ADD_FAILURE() << i;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), kWorkerFailure);
    }
  }
  EXPECT_EQ(failing.recycled, std::vector<int>{4});
  try {
    q.DoFinish(true);
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), kWorkerFailure);
  }
  EXPECT_NO_THROW(q.DoFinish(true));
  EXPECT_EQ(failing.processed, (std::vector<int>{0, 1, 2}));
}

// An abort on a queue without a thread ends only once the job a producer
// runs has ended, as a worker's is joined; the producers after it are
// refused.
TEST_P(JobQueueTest, AnAbortWithoutAnyThreadWaitsForTheJobAProducerRuns) {
  Log log;
  Semaphore gate(0);
  log.gate = &gate;
  Common::FailThreadStartsForTesting(1000);
  Common::JobQueue q(new Worker(log, false), 1);
  Common::FailThreadStartsForTesting(0);
  std::atomic<bool> ran{false};
  std::thread producer([&] {
    q.NewJob(new int(0));
    ran = true;
  });
  std::atomic<bool> aborted{false};
  std::thread abort([&] {
    while (log.entered.load() == 0) std::this_thread::yield();
    q.DoFinish(false);
    aborted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(aborted.load());
  gate.Signal();
  producer.join();
  abort.join();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(log.processed, std::vector<int>{0});
  try {
    q.NewJob(new int(1));
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70001u);
  }
  EXPECT_EQ(log.recycled, std::vector<int>{1});
}

TEST_P(JobQueueTest, AnAbortWakesAProducerWaitingForRoom) {
  Log log;
  Semaphore gate(0);
  log.gate = &gate;
  Common::JobQueue q(new Worker(log, false), 1);
  q.NewJob(new int(0));
  q.NewJob(new int(1));  // fills the ring once the worker holds job 0, or waits for it
  std::atomic<bool> refused{false};
  std::thread producer([&] {
    try {
      q.NewJob(new int(2));
    } catch (const Common::Error& e) {
      refused = e.GetCode() == 0x70001u;
    }
  });
  while (q.GetWaitingProducers() == 0) std::this_thread::yield();
  std::thread release([&] {
    while (true) {
      {
        std::lock_guard<std::mutex> g(log.lock);
        if (!log.recycled.empty()) break;
      }
      std::this_thread::yield();
    }
    gate.Signal(3);
  });
  q.DoFinish(false);
  producer.join();
  release.join();
  EXPECT_TRUE(refused.load());
}

INSTANTIATE_TEST_SUITE_P(Processors, JobQueueTest, ::testing::Values(1u, 8u));

}  // namespace
