#include "common/pipeline/stage_thread.h"

#include <atomic>
#include <cerrno>
#include <new>

#include "common/pipeline/pipeline_errors.h"
#include "common/text_table.h"
#include "common/thread.h"

namespace Common {

namespace stage_thread_cpp { namespace {

// The code the process's thread pool throws when no thread can be had.
constexpr unsigned int kPoolNoThreadCode = 7;

// A thread the system refuses (a process limit, its memory) is memory the
// process may not have, so that every road ends such a job alike; its cause
// says that it was a thread that could not be started, and the system's
// reason.
Error NoThread(unsigned long long location, int reason = EAGAIN) {
  Error thread(location, kPoolNoThreadCode, TEXT_COMMON_CANNOT_CREATE_THREAD);
  thread.AddPosixError(reason);
  if (reason != EAGAIN) return thread;
  Error error = PipelineOutOfMemory(location);
  error.AddSuberror(thread);
  return error;
}

// The pool's refusal: its code with the system's errno as the cause.
int PoolRefusalReason(const Error& error) {
  if (error.GetCode() != kPoolNoThreadCode) return 0;
  const Error cause = error.GetSuberror();
  return cause.GetCode() == kPosixErrorCode ? static_cast<int>(cause.GetNumber("errno")) : 0;
}

std::atomic<unsigned int> g_failingStarts{0};
std::atomic<unsigned int> g_passingStarts{0};

bool TakeFailingStart() {
  unsigned int passing = g_passingStarts.load(std::memory_order_relaxed);
  while (passing != 0)
    if (g_passingStarts.compare_exchange_weak(passing, passing - 1)) return false;
  unsigned int failing = g_failingStarts.load(std::memory_order_relaxed);
  while (failing != 0)
    if (g_failingStarts.compare_exchange_weak(failing, failing - 1)) return true;
  return false;
}

} }  // namespace stage_thread_cpp

void FailStageThreadStartsForTesting(unsigned int count, unsigned int after) {
  stage_thread_cpp::g_failingStarts.store(count, std::memory_order_relaxed);
  stage_thread_cpp::g_passingStarts.store(count != 0 ? after : 0, std::memory_order_relaxed);
}

StageThread::StageThread() noexcept = default;

StageThread::~StageThread() { Join(); }

Error StageThread::Start(Function function, void* argument, Kind kind) {
  if (m_started || m_own || m_pooled) return Error(COMMON_LOCATION, kPipelineInternalError, "Internal error: stage thread started twice");
  if (stage_thread_cpp::TakeFailingStart()) return stage_thread_cpp::NoThread(COMMON_LOCATION);
  try {
    if (kind == Kind::kPooled) {
      m_pooled = ThreadPool::CreateThread(function, argument, ThreadAccessor::PriorityNormal);
    } else {
      m_own = std::make_unique<Thread>(function, argument);
      if (m_own->GetId() == 0) {
        m_own.reset();
        return stage_thread_cpp::NoThread(COMMON_LOCATION);
      }
    }
  } catch (const Error& error) {
    m_own.reset();
    m_pooled.reset();
    const int reason = stage_thread_cpp::PoolRefusalReason(error);
    return reason != 0 ? stage_thread_cpp::NoThread(COMMON_LOCATION, reason) : error;
  } catch (const std::bad_alloc&) {
    m_own.reset();
    m_pooled.reset();
    return stage_thread_cpp::NoThread(COMMON_LOCATION);
  }
  m_started = true;
  return Error();
}

void StageThread::Join() {
  if (m_own) m_own->Wait();
  if (m_pooled) m_pooled->Wait();
  m_pooled.reset();
}

std::unique_ptr<StageThread> StageThread::Run(Function function, void* argument, Kind kind, Error* error) {
  auto thread = std::make_unique<StageThread>();
  Error started = thread->Start(function, argument, kind);
  if (error != nullptr) *error = started;
  if (started.Failed()) return nullptr;
  return thread;
}

}  // namespace Common
