#pragma once

// A bounded producer/consumer stage: a producer hands opaque jobs to
// NewJob, worker threads take them first in, first out and pass each to a
// worker object. A worker kind that can be cloned runs up to one worker per
// processor the process may use; one that cannot runs exactly one, so its
// jobs are processed in queue order. The first failure of any worker stops
// the stage and is rethrown to the producer.
//
// Threads are started as the work asks for them: one with the queue, another
// each time a job is queued while every started worker is busy. Under a limit
// on the process's threads (a cgroup's pids.max, RLIMIT_NPROC) the queues of
// one pipeline so share what the limit leaves: a start the system refuses
// leaves the queue with the workers it has, and a queue that could start
// none runs each job on the thread that queues it, one at a time and in
// queue order.

#include <pthread.h>

#include "common/error.h"
#include "common/sync.h"

namespace Common {

// The number of processors the process may run on (its CPU affinity, asked
// at each call), at least 1.
unsigned int OnlineProcessorCount();
// Makes OnlineProcessorCount answer `count` (tests); 0 goes back to the
// system's answer.
void SetProcessorCountForTesting(unsigned int count);
// Makes the next `count` worker-thread creations fail as if the system had no
// threads left (tests).
void FailThreadStartsForTesting(unsigned int count);

class JobQueue {
 public:
  class Thread {
   public:
    virtual ~Thread() = default;
    // Does one job; the object owns the job from then on. Failures are thrown
    // as Common::Error.
    virtual void Process(void* job) = 0;
    // Disposes of a job the queue drops unprocessed (default: a byte array).
    virtual void Recycle(void* job);
    // A new worker of the same kind with its own working state, or null when
    // the kind runs on a single worker. A kind always clones or never does.
    virtual Thread* Clone() const { return nullptr; }

    JobQueue* GetQueue() const { return m_queue; }

   protected:
    Thread() = default;
    Thread(const Thread&) : m_queue(nullptr) {}
    Thread& operator=(const Thread&) = delete;

   private:
    friend class JobQueue;
    JobQueue* m_queue = nullptr;
  };

  // Takes ownership of `prototype` (also when construction throws) and starts
  // the first worker. `capacity` >= 1 jobs may wait.
  JobQueue(Thread* prototype, unsigned int capacity);
  virtual ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Queues one job, blocking while the ring is full. The queue owns the job
  // in every case; a refused job is recycled before the throw. On a queue
  // without a thread the job is processed before the call returns and its
  // failure thrown from here (and again by a draining DoFinish).
  void NewJob(void* job);
  // Ends the stage. Draining: the waiting jobs are processed, the workers
  // joined and the first failure rethrown. Aborting: the waiting jobs are
  // recycled, nothing is thrown. A second call does nothing.
  void DoFinish(bool drain);

  // The workers the queue may run: one per processor for a cloning kind.
  unsigned int GetWorkerLimit() const { return m_workerLimit; }
  // The worker threads started so far (0: the jobs run on the producers'
  // threads).
  unsigned int GetWorkerCount();
  // Producers blocked on a full ring at this moment.
  unsigned int GetWaitingProducers();
  Thread* GetPrototype() const { return m_prototype; }

 private:
  Common::Error ThreadProc(Thread& worker);
  static void* ThreadProcWrapper(void* arg);
  void RecycleWaiting();
  // Under m_lock: starts one more worker when a job waits, none is idle and
  // the limit is not reached. A refused start ends the growth.
  void GrowLocked();
  bool StartWorkerLocked();
  void ProcessHere(void* job);

  Thread* m_prototype;
  unsigned int m_ringSize;
  void** m_ring = nullptr;
  unsigned int m_write = 0;
  unsigned int m_read = 0;
  Mutex m_lock;
  Common::Error m_failure;
  unsigned int m_workerCount = 0;
  bool m_finishing = false;
  bool m_joined = false;
  unsigned int m_idleWorkers = 0;
  unsigned int m_waitingProducers = 0;
  Semaphore m_jobSignal{0};
  Semaphore m_roomSignal{0};
  pthread_t* m_handles = nullptr;
  // The worker objects not started yet, the next one last.
  Thread** m_spare = nullptr;
  unsigned int m_spareCount = 0;
  unsigned int m_workerLimit = 0;
  int m_lastStartFailure = 0;
  // No thread could be started: NewJob runs each job itself, one caller at a
  // time.
  bool m_here = false;
  Mutex m_hereLock;
};

}  // namespace Common
