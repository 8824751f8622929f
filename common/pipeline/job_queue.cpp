#include "common/pipeline/job_queue.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "common/pipeline/pipeline_errors.h"
#include "common/thread.h"

namespace Common {

namespace job_queue_cpp { namespace {

std::atomic<unsigned int> g_processorOverride{0};
std::atomic<unsigned int> g_failingThreadStarts{0};

int StartThread(pthread_t* handle, void* (*entry)(void*), void* arg) {
  unsigned int failing = g_failingThreadStarts.load(std::memory_order_relaxed);
  while (failing != 0) {
    if (g_failingThreadStarts.compare_exchange_weak(failing, failing - 1)) return EAGAIN;
  }
  return pthread_create(handle, nullptr, entry, arg);
}

// The worker objects and the owning queue handed to a new thread.
struct WorkerStart {
  JobQueue* queue;
  JobQueue::Thread* worker;
};

} }  // namespace job_queue_cpp

unsigned int OnlineProcessorCount() {
  const unsigned int forced = job_queue_cpp::g_processorOverride.load(std::memory_order_relaxed);
  if (forced != 0) return forced;
  // Asked anew each time: the host may pin the process to other processors
  // between two backups.
  return Common::GetNumberOfProcessors();
}

void SetProcessorCountForTesting(unsigned int count) {
  job_queue_cpp::g_processorOverride.store(count, std::memory_order_relaxed);
}

void FailThreadStartsForTesting(unsigned int count) {
  job_queue_cpp::g_failingThreadStarts.store(count, std::memory_order_relaxed);
}

void JobQueue::Thread::Recycle(void* job) { delete[] static_cast<char*>(job); }

JobQueue::JobQueue(Thread* prototype, unsigned int capacity) : m_prototype(prototype), m_ringSize(0) {
  std::unique_ptr<Thread> owned(prototype);
  if (prototype == nullptr) ThrowPipelineInternal(COMMON_LOCATION, "Internal error: job queue without worker");
  if (capacity == 0 || capacity == ~0u) ThrowPipelineInternal(COMMON_LOCATION, "Internal error: invalid job queue capacity");
  m_ringSize = capacity + 1;
  m_ring = new (std::nothrow) void*[m_ringSize];
  if (m_ring == nullptr) throw PipelineOutOfMemory(COMMON_LOCATION);

  // The worker objects: the prototype runs last; a cloning kind adds one
  // clone per further processor. A clone that cannot be made is left out.
  std::vector<Thread*> workers;
  try {
    const unsigned int processors = OnlineProcessorCount();
    workers.reserve(processors >= 2 ? processors : 1);
    Thread* first = nullptr;
    if (processors >= 2) {
      try {
        first = prototype->Clone();
      } catch (const Common::Error&) {
        first = nullptr;
      }
    }
    if (first != nullptr) {
      workers.push_back(first);
      for (unsigned int i = 1; i + 1 < processors; ++i) {
        Thread* clone = nullptr;
        try {
          clone = prototype->Clone();
        } catch (const Common::Error&) {
          clone = nullptr;
        }
        if (clone != nullptr) workers.push_back(clone);
      }
    }
    workers.push_back(prototype);
    m_handles = new pthread_t[workers.size()];
    m_spare = new Thread*[workers.size()];
  } catch (const std::bad_alloc&) {
    for (Thread* w : workers)
      if (w != prototype) delete w;
    delete[] m_handles;
    delete[] m_ring;
    throw PipelineOutOfMemory(COMMON_LOCATION);
  } catch (...) {
    for (Thread* w : workers)
      if (w != prototype) delete w;
    delete[] m_handles;
    delete[] m_ring;
    throw;
  }
  m_workerLimit = static_cast<unsigned int>(workers.size());
  // Taken from the back: the first clone starts first, the prototype last.
  for (Thread* w : workers) {
    w->m_queue = this;
    m_spare[workers.size() - 1 - m_spareCount++] = w;
  }
  owned.release();

  m_lock.Lock();
  const bool started = StartWorkerLocked();
  m_lock.Unlock();
  if (!started) {
    // Nothing could be started: the producers run the jobs themselves, with
    // the prototype, so that a pipeline under a small thread limit still
    // goes on, in order, rather than refuse the work or wait for ever.
    for (unsigned int i = 0; i < m_spareCount; ++i)
      if (m_spare[i] != prototype) delete m_spare[i];
    m_spareCount = 0;
    m_here = true;
  }
}

bool JobQueue::StartWorkerLocked() {
  if (m_spareCount == 0 || m_lastStartFailure != 0) return false;
  Thread* worker = m_spare[m_spareCount - 1];
  const int rc = job_queue_cpp::StartThread(&m_handles[m_workerCount], &JobQueue::ThreadProcWrapper, worker);
  if (rc != 0) {
    // Later starts would meet the same limit: the queue goes on with the
    // workers it has, and the objects never started go at the finish.
    m_lastStartFailure = rc;
    return false;
  }
  --m_spareCount;
  ++m_workerCount;
  return true;
}

void JobQueue::GrowLocked() {
  if (m_idleWorkers != 0 || m_finishing || m_failure.Failed()) return;
  (void)StartWorkerLocked();
}

unsigned int JobQueue::GetWorkerCount() {
  Common::ScopedLock<Mutex> lock(m_lock);
  return m_workerCount;
}

void JobQueue::ProcessHere(void* job) {
  Common::ScopedLock<Mutex> here(m_hereLock);
  // Another producer's job may have failed, or the stage ended, while this
  // one waited for its turn.
  m_lock.Lock();
  Common::Error failure = m_failure;
  const bool finishing = m_finishing;
  m_lock.Unlock();
  if (failure.Failed()) {
    m_prototype->Recycle(job);
    throw failure;
  }
  if (finishing) {
    m_prototype->Recycle(job);
    ThrowPipelineInternal(COMMON_LOCATION, "Internal error: shutdown in progress");
  }
  PipelineNewHandler handler;
  Common::Error result;
  try {
    m_prototype->Process(job);
  } catch (const Common::Error& e) {
    result = e;
  } catch (const std::bad_alloc&) {
    result = PipelineOutOfMemory(COMMON_LOCATION);
  } catch (...) {
    result = Common::Error(COMMON_LOCATION, kPipelineInternalError, "Internal error: unexpected exception in worker");
  }
  if (result.IsSuccess()) return;
  m_lock.Lock();
  if (m_failure.IsSuccess()) m_failure = result;
  m_lock.Unlock();
  throw result;
}

JobQueue::~JobQueue() {
  DoFinish(false);
  delete m_prototype;
  delete[] m_ring;
  delete[] m_handles;
  delete[] m_spare;
}

void JobQueue::NewJob(void* job) {
  for (;;) {
    m_lock.Lock();
    if (m_failure.Failed()) {
      Common::Error failure = m_failure;
      m_prototype->Recycle(job);
      m_lock.Unlock();
      throw failure;
    }
    if (m_finishing) {
      m_prototype->Recycle(job);
      m_lock.Unlock();
      ThrowPipelineInternal(COMMON_LOCATION, "Internal error: shutdown in progress");
    }
    if (m_here) {
      m_lock.Unlock();
      ProcessHere(job);
      return;
    }
    if ((m_write + 1) % m_ringSize == m_read) {
      ++m_waitingProducers;
      m_lock.Unlock();
      m_roomSignal.Wait();
      continue;
    }
    m_ring[m_write] = job;
    m_write = (m_write + 1) % m_ringSize;
    GrowLocked();
    if (m_idleWorkers != 0) {
      --m_idleWorkers;
      m_lock.Unlock();
      m_jobSignal.Signal();
    } else {
      m_lock.Unlock();
    }
    return;
  }
}

Common::Error JobQueue::ThreadProc(Thread& worker) {
  PipelineNewHandler handler;
  for (;;) {
    m_lock.Lock();
    if (m_failure.Failed()) {
      m_lock.Unlock();
      return Common::Error();
    }
    if (m_read == m_write) {
      if (m_finishing) {
        m_lock.Unlock();
        return Common::Error();
      }
      ++m_idleWorkers;
      m_lock.Unlock();
      m_jobSignal.Wait();
      continue;
    }
    void* job = m_ring[m_read];
    m_read = (m_read + 1) % m_ringSize;
    bool wakeProducer = false;
    if (m_waitingProducers != 0) {
      --m_waitingProducers;
      wakeProducer = true;
    }
    m_lock.Unlock();
    if (wakeProducer) m_roomSignal.Signal();
    try {
      worker.Process(job);
    } catch (const Common::Error& e) {
      if (e.Failed()) return e;
    } catch (const std::bad_alloc&) {
      return PipelineOutOfMemory(COMMON_LOCATION);
    } catch (...) {
      return Common::Error(COMMON_LOCATION, kPipelineInternalError, "Internal error: unexpected exception in worker");
    }
  }
}

void* JobQueue::ThreadProcWrapper(void* arg) {
  Thread* worker = static_cast<Thread*>(arg);
  JobQueue* queue = worker->m_queue;
  Common::Error result;
  try {
    result = queue->ThreadProc(*worker);
  } catch (...) {
    // Only the handler scope could throw here; the loop catches the rest.
    result = Common::Error(COMMON_LOCATION, kPipelineInternalError, "Internal error: unexpected exception in worker");
  }
  if (result.Failed()) {
    unsigned int waiting = 0;
    queue->m_lock.Lock();
    if (queue->m_failure.IsSuccess()) {
      queue->m_failure = result;
      waiting = queue->m_waitingProducers;
      queue->m_waitingProducers = 0;
    }
    queue->m_lock.Unlock();
    queue->m_roomSignal.Signal(waiting);
  }
  if (worker != queue->m_prototype) delete worker;
  return nullptr;
}

unsigned int JobQueue::GetWaitingProducers() {
  Common::ScopedLock<Mutex> lock(m_lock);
  return m_waitingProducers;
}

void JobQueue::RecycleWaiting() {
  while (m_read != m_write) {
    void* job = m_ring[m_read];
    m_read = (m_read + 1) % m_ringSize;
    m_prototype->Recycle(job);
  }
}

void JobQueue::DoFinish(bool drain) {
  m_lock.Lock();
  if (m_finishing) {
    m_lock.Unlock();
    return;
  }
  if (!drain) RecycleWaiting();
  m_finishing = true;
  const unsigned int idle = m_idleWorkers;
  m_idleWorkers = 0;
  // Producers blocked on a full ring (other threads) see the shutdown too.
  const unsigned int waiting = m_waitingProducers;
  m_waitingProducers = 0;
  m_lock.Unlock();
  m_jobSignal.Signal(idle);
  m_roomSignal.Signal(waiting);

  for (unsigned int i = 0; i < m_workerCount; ++i) pthread_join(m_handles[i], nullptr);
  // A job a producer runs itself ends before the stage does, as a worker's
  // would be joined.
  if (m_here) {
    m_hereLock.Lock();
    m_hereLock.Unlock();
  }

  m_lock.Lock();
  m_joined = true;
  RecycleWaiting();
  for (unsigned int i = 0; i < m_spareCount; ++i)
    if (m_spare[i] != m_prototype) delete m_spare[i];
  m_spareCount = 0;
  Common::Error failure = m_failure;
  m_lock.Unlock();
  if (drain && failure.Failed()) throw failure;
}

}  // namespace Common
