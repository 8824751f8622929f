#include "common/pipeline/work_stage.h"

#include <new>
#include <utility>

#include "common/pipeline/pipeline_errors.h"
#include "common/pipeline/stage_thread.h"

namespace Common {

WorkStage::WorkStage(WorkerFactory factory, std::size_t queuedPerWorker)
    : m_factory(std::move(factory)), m_perWorker(queuedPerWorker) {}

WorkStage::~WorkStage() { static_cast<void>(Finish(true)); }

unsigned int WorkStage::Start(unsigned int workers, bool pooled, Error* why) {
  const std::lock_guard<std::mutex> starting(m_startLock);
  {
    const std::lock_guard<std::mutex> hold(m_lock);
    if (m_started) return m_workerCount;
    m_started = true;
    // An ended stage starts nothing.
    if (m_ending) return 0;
  }
  if (workers == 0) workers = 1;
  const StageThread::Kind kind = pooled ? StageThread::Kind::kPooled : StageThread::Kind::kOwn;
  for (unsigned int i = 0; i < workers; ++i) {
    if (!StartWorker(kind, i == 0 ? why : nullptr)) break;
  }
  const std::lock_guard<std::mutex> hold(m_lock);
  return m_workerCount;
}

bool WorkStage::AddWorker(bool pooled, Error* why) {
  const std::lock_guard<std::mutex> starting(m_startLock);
  {
    const std::lock_guard<std::mutex> hold(m_lock);
    m_started = true;
    if (m_ending) return false;
  }
  return StartWorker(pooled ? StageThread::Kind::kPooled : StageThread::Kind::kOwn, why);
}

bool WorkStage::StartWorker(StageThread::Kind kind, Error* why) {
  {
    // Counted as living before it runs, so that its end is never missed.
    const std::lock_guard<std::mutex> hold(m_lock);
    ++m_livingWorkers;
  }
  std::unique_ptr<StageThread> thread = StageThread::Run(&WorkStage::WorkerEntry, this, kind, why);
  const std::lock_guard<std::mutex> hold(m_lock);
  if (!thread) {
    // No thread to be had: the ones there are do the work.
    --m_livingWorkers;
    m_settled.notify_all();
    return false;
  }
  m_threads.push_back(std::move(thread));
  ++m_workerCount;
  // A producer waiting on a bound that just grew may go on.
  m_room.notify_all();
  return true;
}

unsigned int WorkStage::WorkerCount() const {
  const std::lock_guard<std::mutex> hold(m_lock);
  return m_workerCount;
}

Error WorkStage::Put(std::unique_ptr<Job> job) {
  std::unique_lock<std::mutex> hold(m_lock);
  if (m_perWorker != 0 && m_workerCount == 0 && !m_stopped.load(std::memory_order_relaxed)) {
    hold.unlock();
    job.reset();
    return Error(COMMON_LOCATION, kPipelineInternalError, "Internal error: a job for a stage without workers");
  }
  m_room.wait(hold, [&] {
    return m_stopped.load(std::memory_order_relaxed) || m_perWorker == 0 ||
           m_queue.size() < m_perWorker * m_workerCount;
  });
  if (m_stopped.load(std::memory_order_relaxed)) {
    const Error failure = m_failure;
    hold.unlock();
    job.reset();
    return failure;
  }
  m_queue.push_back(std::move(job));
  m_ready.notify_one();
  return Error();
}

std::vector<std::unique_ptr<WorkStage::Job>> WorkStage::TakeDone() {
  std::vector<std::unique_ptr<Job>> done;
  const std::lock_guard<std::mutex> hold(m_lock);
  done.swap(m_done);
  return done;
}

bool WorkStage::WaitDone() {
  std::unique_lock<std::mutex> hold(m_lock);
  m_settled.wait(hold, [&] {
    return !m_done.empty() || m_stopped.load(std::memory_order_relaxed) || m_livingWorkers == 0 ||
           (m_queue.empty() && m_underWay == 0);
  });
  return !m_done.empty();
}

void WorkStage::Drop() {
  std::deque<std::unique_ptr<Job>> dropped;
  std::vector<std::unique_ptr<Job>> done;
  {
    std::unique_lock<std::mutex> hold(m_lock);
    dropped.swap(m_queue);
    m_room.notify_all();
    // A job under way ends in the done list, which is let go of with the
    // rest; none starts meanwhile, as the queue is empty.
    m_settled.wait(hold, [&] { return m_underWay == 0; });
    done.swap(m_done);
  }
}

Error WorkStage::Finish(bool drop) {
  // A vector, which takes no memory while empty: owners finish their
  // stages in destructors, also when memory has run out.
  std::vector<std::unique_ptr<Job>> dropped;
  {
    const std::lock_guard<std::mutex> hold(m_lock);
    if (drop) {
      // Let go outside the lock as far as memory allows, the rest here.
      try {
        dropped.reserve(m_queue.size());
      } catch (const std::bad_alloc&) {
      }
      for (std::unique_ptr<Job>& job : m_queue)
        if (dropped.size() < dropped.capacity()) dropped.push_back(std::move(job));
      m_queue.clear();
      // A worker inside a long job stops at its next look, as after a
      // failure, but nothing failed.
      m_stopped.store(true, std::memory_order_release);
    }
    m_ending = true;
  }
  dropped.clear();
  m_ready.notify_all();
  m_room.notify_all();
  {
    // A worker being started on another thread is counted before the join;
    // a later start sees the stage ending and starts nothing.
    const std::lock_guard<std::mutex> starting(m_startLock);
  }
  for (const std::unique_ptr<StageThread>& thread : m_threads) thread->Join();
  m_threads.clear();
  std::vector<std::unique_ptr<Job>> done;
  Error failure;
  {
    const std::lock_guard<std::mutex> hold(m_lock);
    // What a failed stage never ran goes here: no worker is left to wait
    // for the lock, and a deque to take it out would need memory.
    m_queue.clear();
    done.swap(m_done);
    failure = m_failure;
  }
  return failure;
}

void WorkStage::Cancel() {
  const std::lock_guard<std::mutex> hold(m_lock);
  FailLocked(PipelineCanceled(COMMON_LOCATION));
}

void WorkStage::Fail(const Error& error) {
  if (error.IsSuccess()) return;
  const std::lock_guard<std::mutex> hold(m_lock);
  FailLocked(error);
}

Error WorkStage::Failure() const {
  const std::lock_guard<std::mutex> hold(m_lock);
  return m_failure;
}

void WorkStage::FailLocked(const Error& error) {
  // The first failure stays, also one that comes while the work is
  // dropped.
  if (m_failure.Failed()) return;
  m_failure = error;
  m_stopped.store(true, std::memory_order_release);
  m_ready.notify_all();
  m_room.notify_all();
  m_settled.notify_all();
}

unsigned int WorkStage::WorkerEntry(void* stage) {
  static_cast<WorkStage*>(stage)->WorkerLoop();
  return 0;
}

void WorkStage::WorkerLoop() {
  std::unique_ptr<Worker> worker;
  try {
    worker = m_factory();
  } catch (const Error& error) {
    Fail(error);
  } catch (const std::bad_alloc&) {
    Fail(PipelineOutOfMemory(COMMON_LOCATION));
  }
  if (!worker) {
    const std::lock_guard<std::mutex> hold(m_lock);
    --m_livingWorkers;
    m_settled.notify_all();
    return;
  }
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock<std::mutex> hold(m_lock);
      m_ready.wait(hold, [&] { return m_stopped.load(std::memory_order_relaxed) || m_ending || !m_queue.empty(); });
      // A failed stage does no more; an ending one finishes the queue.
      if (m_stopped.load(std::memory_order_relaxed) || m_queue.empty()) break;
      job = std::move(m_queue.front());
      m_queue.pop_front();
      ++m_underWay;
      m_room.notify_one();
    }
    Error failure;
    try {
      failure = worker->Run(*job);
    } catch (const Error& error) {
      failure = error;
    } catch (const std::bad_alloc&) {
      failure = PipelineOutOfMemory(COMMON_LOCATION);
    }
    {
      const std::lock_guard<std::mutex> hold(m_lock);
      if (failure.Failed()) FailLocked(failure);
      --m_underWay;
      try {
        m_done.push_back(std::move(job));
      } catch (const std::bad_alloc&) {
        // No memory to hand it back: it is let go here, after the lock,
        // rather than out of the thread, which would end the process.
      }
      m_settled.notify_all();
    }
    job.reset();
  }
  // The worker's state goes on its own thread, as it was made there.
  worker.reset();
  const std::lock_guard<std::mutex> hold(m_lock);
  --m_livingWorkers;
  m_settled.notify_all();
}

namespace work_stage_cpp { namespace {

class FunctionWorker final : public WorkStage::Worker {
 public:
  Error Run(WorkStage::Job& job) override { return static_cast<FunctionJob&>(job).Run(); }
};

struct RoundWork {
  const std::function<void()>* work;
  static unsigned int Run(void* round) {
    (*static_cast<RoundWork*>(round)->work)();
    return 0;
  }
};

} }  // namespace work_stage_cpp

WorkStage::WorkerFactory FunctionWorkers() {
  return [] { return std::make_unique<work_stage_cpp::FunctionWorker>(); };
}

void RunRound(unsigned int threads, const std::function<void()>& work) {
  work_stage_cpp::RoundWork round{&work};
  std::vector<std::unique_ptr<StageThread>> running;
  for (unsigned int n = 1; n < threads; ++n) {
    std::unique_ptr<StageThread> thread =
        StageThread::Run(&work_stage_cpp::RoundWork::Run, &round, StageThread::Kind::kPooled);
    if (!thread) break;
    running.push_back(std::move(thread));
  }
  work();
  for (const std::unique_ptr<StageThread>& thread : running) thread->Join();
}

}  // namespace Common
