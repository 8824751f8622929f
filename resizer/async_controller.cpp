#include "resizer/async_controller.h"

#include <memory>
#include <new>

#include "common/pipeline/job_queue.h"
#include "resizer/errors.h"

namespace resizer {

namespace async_controller_cpp { namespace {

[[noreturn]] void ThrowRetryFailure(const Common::Error& cause) {
  Common::Error error(COMMON_LOCATION, ReadError::kCode, TEXT_RESERR_ReadError);
  error.AddSuberror(cause);
  throw error;
}

} }  // namespace async_controller_cpp

AsyncController::AsyncController(unsigned int capacity, Common::JobQueue& queue)
    : m_ringSize(capacity + 1), m_queue(queue) {
  if (capacity == 0 || capacity == ~0u) ThrowInternal(COMMON_LOCATION, "Internal error: invalid async queue capacity");
  m_entries = new (std::nothrow) Entry[m_ringSize]();
  if (m_entries == nullptr) throw NotEnoughMemory(COMMON_LOCATION);
}

AsyncController::~AsyncController() {
  try {
    (void)IsCompleted(m_oldest, m_end, true);  // waiting, it answers true
  } catch (...) {
  }
  Recycle(m_end);
  delete[] m_entries;
}

bool AsyncController::IsCompleted(unsigned int from, unsigned int to, bool wait) {
  unsigned int i = to;
  while (i != from) {
    i = (i + m_ringSize - 1) % m_ringSize;
    Common::AsyncOperation* op = m_entries[i].operation;
    if (op == nullptr || op->IsDone()) continue;
    if (!wait) return false;
    (void)op->Wait();  // the outcome is collected when the entry retires
  }
  return true;
}

void AsyncController::UpdateHeart() {
  for (unsigned int i = m_oldest; i != m_end; i = Next(i)) {
    if (m_entries[i].job != nullptr) {
      m_boundary = Next(i);
      return;
    }
  }
}

void AsyncController::Recycle(unsigned int stop) noexcept {
  while (m_oldest != stop) {
    Entry& entry = m_entries[m_oldest];
    delete entry.operation;
    if (entry.job != nullptr) m_queue.GetPrototype()->Recycle(entry.job);
    entry = Entry{};
    m_oldest = Next(m_oldest);
  }
}

void AsyncController::JobCompleted() {
  try {
    while (m_oldest != m_boundary) {
      Entry& entry = m_entries[m_oldest];
      Common::Error outcome = entry.operation->Wait();
      if (outcome.Failed()) {
        (void)IsCompleted(m_boundary, m_end, true);  // waiting, it answers true
        Common::Error retry = entry.operation->Execute();
        if (retry.Failed()) async_controller_cpp::ThrowRetryFailure(retry);
      }
      delete entry.operation;
      void* job = entry.job;
      entry = Entry{};
      m_oldest = Next(m_oldest);
      if (job != nullptr) m_queue.NewJob(job);
    }
    UpdateHeart();
  } catch (...) {
    Recycle(m_boundary);
    UpdateHeart();
    throw;
  }
}

void AsyncController::NewOperation(Common::AsyncOperation* op) {
  std::unique_ptr<Common::AsyncOperation> owned(op);
  if (op == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: async operation is NULL");
  while (m_boundary != m_oldest && IsCompleted(m_oldest, m_boundary, false)) JobCompleted();
  if (Next(m_end) == m_oldest) {
    if (m_boundary == m_oldest) ThrowInternal(COMMON_LOCATION, "Internal error: async queue overflowed");
    (void)IsCompleted(m_oldest, m_boundary, true);  // waiting, it answers true
    JobCompleted();
  }
  Common::Error started = op->Start(this);
  if (started.Failed()) {
    (void)IsCompleted(m_oldest, m_end, true);  // waiting, it answers true
    Common::Error retry = op->Execute();
    if (retry.Failed()) async_controller_cpp::ThrowRetryFailure(retry);
    return;  // the data is complete; nothing to record
  }
  m_entries[m_end] = Entry{owned.release(), nullptr};
  m_end = Next(m_end);
}

void AsyncController::NewJob(void* job) {
  if (job == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: async job is NULL");
  if (m_oldest != m_end) {
    const unsigned int newest = (m_end + m_ringSize - 1) % m_ringSize;
    if (m_entries[newest].job == nullptr) {
      m_entries[newest].job = job;
      if (m_boundary == m_oldest) m_boundary = m_end;
      return;
    }
  }
  m_queue.NewJob(job);
}

void AsyncController::Drain() {
  (void)IsCompleted(m_oldest, m_end, true);  // waiting, it answers true
  while (m_boundary != m_oldest) JobCompleted();
}

void AsyncController::Settle() {
  Drain();
  // The reads no job waits on yet are settled as well, a failed one read
  // again now: the caller may use (and change) their data at once.
  while (m_oldest != m_end) {
    Entry& entry = m_entries[m_oldest];
    if (entry.operation->Wait().Failed()) {
      Common::Error retry = entry.operation->Execute();
      if (retry.Failed()) async_controller_cpp::ThrowRetryFailure(retry);
    }
    delete entry.operation;
    entry = Entry{};
    m_oldest = Next(m_oldest);
  }
  m_boundary = m_oldest;
}

void AsyncController::Finish() {
  Drain();
  if (m_oldest != m_end) ThrowInternal(COMMON_LOCATION, "Internal error: incomplete async job");
}

}  // namespace resizer
