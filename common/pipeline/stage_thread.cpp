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
constexpr unsigned int kNoThreadCode = 7;

Error NoThread(unsigned long long location) {
  Error error(location, kNoThreadCode, TEXT_COMMON_CANNOT_CREATE_THREAD);
  error.AddPosixError(EAGAIN);
  return error;
}

std::atomic<unsigned int> g_failingStarts{0};

bool TakeFailingStart() {
  unsigned int failing = g_failingStarts.load(std::memory_order_relaxed);
  while (failing != 0)
    if (g_failingStarts.compare_exchange_weak(failing, failing - 1)) return true;
  return false;
}

} }  // namespace stage_thread_cpp

void FailStageThreadStartsForTesting(unsigned int count) {
  stage_thread_cpp::g_failingStarts.store(count, std::memory_order_relaxed);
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
    return error;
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
