#pragma once

// Matches asynchronous reads to the jobs that consume their data: a job is
// released into its queue only when its own operation and every operation
// started before it have completed. A failed operation is retried
// synchronously; a failed retry fails the step with ReadError. Used by one
// thread, the producer.

#include "common/async_operation.h"
#include "common/error.h"

namespace Common {
class JobQueue;
}  // namespace Common

namespace resizer {

class AsyncController {
 public:
  AsyncController(unsigned int capacity, Common::JobQueue& queue);
  // Waits for every live operation, deletes them and recycles the jobs not
  // yet released.
  ~AsyncController();
  AsyncController(const AsyncController&) = delete;
  AsyncController& operator=(const AsyncController&) = delete;

  // Takes ownership of `op`, starts it and records it.
  void NewOperation(Common::AsyncOperation* op);
  // Attaches the job to the newest operation, or hands it to the queue.
  void NewJob(void* job);
  // Waits for everything and releases every remaining job.
  void Finish();
  // Waits for every operation started so far and releases the jobs they
  // hold back; reads may go on afterwards. A producer whose buffers all
  // wait here calls it before it waits for one to come back.
  void Drain();
  // Drain, and the operations no job waits on yet are retired too, a
  // failed one read again at once: a producer that changes data just read
  // calls it before the change.
  void Settle();

 private:
  struct Entry {
    Common::AsyncOperation* operation;
    void* job;
  };

  unsigned int Next(unsigned int i) const { return (i + 1) % m_ringSize; }
  bool IsCompleted(unsigned int from, unsigned int to, bool wait);
  void JobCompleted();
  void UpdateHeart();
  void Recycle(unsigned int stop) noexcept;

  unsigned int m_ringSize;
  Common::JobQueue& m_queue;
  Entry* m_entries = nullptr;
  unsigned int m_end = 0;
  unsigned int m_oldest = 0;
  unsigned int m_boundary = 0;
};

}  // namespace resizer
