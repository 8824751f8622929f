#pragma once

// A stage of whole jobs on a set of workers, for the reading side: a
// producer puts jobs (a folder's files to restore, a digest to fetch) into a
// queue of a bounded number of jobs, and workers, each with working state of
// its own made on its own thread (a read cache, a count), take them first
// in, first out. A job that was done goes to the done list, from which the
// producer takes it back on its own thread: what a job holds may only be
// let go of there (the last reference to an item detaches it from the tree
// the producer walks).
//
// The stage keeps its own failure: the first one a worker reports stops it,
// and from then on the waiting jobs are dropped, a Put answers the failure
// and every wait ends. A cancellation is a failure of its own
// (PipelineCanceled). Nobody else's error slot is written. The workers are
// started by Start through the stage thread and joined by Finish or the
// destructor, whatever happened.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/pipeline/stage_thread.h"

namespace Common {

class WorkStage {
 public:
  class Job {
   public:
    virtual ~Job() = default;
  };

  class Worker {
   public:
    virtual ~Worker() = default;
    // Does one job on this worker's thread. A failure returned (or thrown
    // as Common::Error) stops the stage; the job still goes to the done list.
    [[nodiscard]] virtual Error Run(Job& job) = 0;
  };

  // Makes one worker's state on that worker's thread; a null answer ends
  // that worker at once.
  using WorkerFactory = std::function<std::unique_ptr<Worker>()>;

  // `queuedPerWorker` jobs per started worker may wait (0: no bound).
  WorkStage(WorkerFactory factory, std::size_t queuedPerWorker);
  // Drops what waits and joins.
  ~WorkStage();
  WorkStage(const WorkStage&) = delete;
  WorkStage& operator=(const WorkStage&) = delete;

  // Starts up to `workers` (at least 1) threads, pooled ones when `pooled`;
  // answers how many started (0: none could be had, and the caller does the
  // work itself; `why`, may be null, then says why). Once: a later or
  // concurrent call waits for the first and answers its count.
  unsigned int Start(unsigned int workers, bool pooled = false, Error* why = nullptr);
  // Starts one more worker beside those started so far, for a stage that
  // grows as its work comes (Start's count is then the first); false when
  // no thread could be had (`why`, may be null, says why) or the stage ends.
  bool AddWorker(bool pooled = false, Error* why = nullptr);
  unsigned int WorkerCount() const;

  // Queues a job, waiting while the queue is full. Once the stage has
  // failed the job is dropped here and the failure answered. A stage
  // without a bound takes jobs before it starts; a bounded one that has no
  // worker refuses them (an internal error).
  [[nodiscard]] Error Put(std::unique_ptr<Job> job);
  // The jobs done since the last call, for the producer to let go of.
  std::vector<std::unique_ptr<Job>> TakeDone();
  // Waits until a job is done (true), or until none can come: the stage
  // stopped, or nothing waits and nothing is under way (false).
  bool WaitDone();
  // From the producer: forgets the work given so far and goes on. The
  // waiting jobs are dropped, the ones under way waited for, and they and
  // the done ones let go of here; a job Put afterwards is the first of a
  // fresh start. A failure stays.
  void Drop();
  // Ends the stage: the waiting jobs are done (or, with `drop`, dropped),
  // the workers joined, the waiting and done jobs let go of here. Answers the
  // stage's failure. A second call answers it again.
  [[nodiscard]] Error Finish(bool drop);

  // From any thread: stops the stage with PipelineCanceled (0x70022) unless
  // it has failed already.
  void Cancel();
  // From a worker: stops the stage with `error` unless it has failed
  // already. Success is ignored.
  void Fail(const Error& error);
  // Whether the stage has failed, been cancelled or is ending with its
  // work dropped; cheap, for a worker to look at between the steps of a
  // long job.
  bool Stopped() const noexcept { return m_stopped.load(std::memory_order_acquire); }
  Error Failure() const;

 private:
  static unsigned int WorkerEntry(void* stage);
  // One more worker; caller holds m_startLock.
  bool StartWorker(StageThread::Kind kind, Error* why);
  void WorkerLoop();
  void FailLocked(const Error& error);

  WorkerFactory m_factory;
  const std::size_t m_perWorker;
  std::mutex m_startLock;  // held through Start
  mutable std::mutex m_lock;
  std::condition_variable m_ready;  // a job waits, or the stage ends
  std::condition_variable m_room;   // the queue has room, or the stage failed
  std::condition_variable m_settled;  // a job was done, or a worker ended
  std::deque<std::unique_ptr<Job>> m_queue;
  std::vector<std::unique_ptr<Job>> m_done;
  Error m_failure;
  std::atomic<bool> m_stopped{false};
  bool m_ending = false;
  bool m_started = false;
  unsigned int m_workerCount = 0;
  unsigned int m_livingWorkers = 0;
  std::size_t m_underWay = 0;
  std::vector<std::unique_ptr<StageThread>> m_threads;
};

// A job that is a function of its own, for a stage whose workers run what
// they are handed: a loop that lives as long as its stage (a walk ahead, a
// reader taking files from a queue of its owner's), or one batch to write.
class FunctionJob final : public WorkStage::Job {
 public:
  explicit FunctionJob(std::function<Error()> run) : m_run(std::move(run)) {}
  [[nodiscard]] Error Run() { return m_run(); }

 private:
  std::function<Error()> m_run;
};

// Workers of no state of their own, for FunctionJobs.
WorkStage::WorkerFactory FunctionWorkers();

// Runs `work` on the calling thread and on up to `threads` - 1 pooled stage
// threads beside it, and returns once every one has returned: a round of
// work that the threads share out among themselves (an atomic cursor over a
// table). Where no thread can be had, fewer run; the caller always does.
void RunRound(unsigned int threads, const std::function<void()>& work);

}  // namespace Common
