#pragma once

// A queue of jobs for workers that come as the jobs do: the first Post
// starts one, and one more is started whenever the queue holds as many
// jobs as there are workers awake and none is asleep, up to `most`. Each
// worker takes the oldest job not yet taken and hands it to the handler,
// so the oldest job still open is always being worked on: a job waits in
// the queue only while a worker is awake, and every awake worker comes back
// to the queue.
//
// Waking costs the producer more than a small job costs a worker, so a
// sleeping worker is woken only when no worker is awake, or when the jobs
// waiting beyond the awake ones are worth it (`wakeBytes` of their weight,
// or `wakeJobs` of them); a worker that finds a few small jobs waiting goes
// on instead of sleeping. A job's failure is the job's own (the handler
// keeps it in the job); the queue fails nothing. The producer waits for a
// job it is done with through Await, which a worker wakes only when someone
// waits. The workers are a work stage's, joined by the destructor after
// they emptied the queue.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/pipeline/work_stage.h"

namespace Common {

template <class Job>
class WakingQueue {
 public:
  // `handler` runs on the workers, one job at a time each; what it marks
  // done before it returns is what Await's test sees.
  WakingQueue(std::function<void(Job&)> handler, unsigned int most, std::uint64_t wakeBytes, std::size_t wakeJobs)
      : m_handler(std::move(handler)), m_most(most != 0 ? most : 1), m_wakeBytes(wakeBytes), m_wakeJobs(wakeJobs) {}
  // Lets the workers empty the queue and joins them.
  ~WakingQueue() {
    {
      const std::lock_guard<std::mutex> hold(m_lock);
      m_stop = true;
    }
    m_work.notify_all();
    // A job's failure goes with the job; the loops fail nothing.
    static_cast<void>(m_stage.Finish(false));
  }
  WakingQueue(const WakingQueue&) = delete;
  WakingQueue& operator=(const WakingQueue&) = delete;

  // Queues `job` of `weight`; false (the job not taken) when no worker
  // could be had at all: the caller does the job itself.
  bool Post(Job job, std::uint64_t weight) {
    bool wake = false;
    {
      const std::lock_guard<std::mutex> hold(m_lock);
      if (m_queue.size() >= m_awake && m_sleeping == 0 && m_workers < m_most) {
        // Counted awake before it runs, as a woken one is.
        ++m_awake;
        // A worker of the stage running one loop job; a stage that has a
        // worker takes the job.
        if (m_stage.AddWorker() && m_stage
                                       .Put(std::make_unique<FunctionJob>([this] {
                                         Run();
                                         return Error();
                                       }))
                                       .IsSuccess()) {
          ++m_workers;
        } else {
          --m_awake;
        }
      }
      if (m_workers == 0) return false;
      m_queue.emplace_back(std::move(job), weight);
      m_weight += weight;
      if (m_sleeping != 0 &&
          (m_awake == 0 ||
           (m_queue.size() > m_awake && (m_weight >= m_wakeBytes || m_queue.size() >= m_awake + m_wakeJobs)))) {
        --m_sleeping;
        ++m_awake;
        ++m_calls;
        wake = true;
      }
    }
    if (wake) m_work.notify_one();
    return true;
  }

  // Waits until `done` holds; `done` is asked again after each job a
  // worker finishes while someone waits.
  template <class Done>
  void Await(Done done) {
    if (done()) return;
    ++m_waiting;
    {
      std::unique_lock<std::mutex> hold(m_lock);
      m_finished.wait(hold, done);
    }
    --m_waiting;
  }

  // Workers started so far.
  std::size_t Workers() const {
    const std::lock_guard<std::mutex> hold(m_lock);
    return m_workers;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
      if (m_queue.empty()) {
        if (m_stop) return;
        --m_awake;
        ++m_sleeping;
        m_work.wait(hold, [&] { return m_calls != 0 || m_stop; });
        if (m_calls != 0) {
          // Post counted this thread awake already.
          --m_calls;
        } else {
          --m_sleeping;
          ++m_awake;
        }
        continue;
      }
      std::pair<Job, std::uint64_t> taken = std::move(m_queue.front());
      m_queue.pop_front();
      m_weight -= taken.second;
      hold.unlock();
      m_handler(taken.first);
      // Either the waiter's test sees what the handler marked, or this
      // thread sees it waiting: the empty lock orders the wake-up after
      // the waiter's test.
      if (m_waiting.load() != 0) {
        { const std::lock_guard<std::mutex> wake(m_lock); }
        m_finished.notify_all();
      }
      hold.lock();
    }
  }

  const std::function<void(Job&)> m_handler;
  const unsigned int m_most;
  const std::uint64_t m_wakeBytes;
  const std::size_t m_wakeJobs;
  mutable std::mutex m_lock;
  std::condition_variable m_work;
  std::condition_variable m_finished;
  std::atomic<int> m_waiting{0};
  std::deque<std::pair<Job, std::uint64_t>> m_queue;
  std::uint64_t m_weight = 0;
  // Grows by a worker as jobs come, up to m_most.
  WorkStage m_stage{FunctionWorkers(), 0};
  std::size_t m_workers = 0;
  // Workers running or woken (they take from the queue before they sleep
  // again), workers asleep, and wake-ups given and not yet taken.
  std::size_t m_awake = 0;
  std::size_t m_sleeping = 0;
  std::size_t m_calls = 0;
  bool m_stop = false;
};

}  // namespace Common
