#include "common/thread.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/text_table.h"

namespace Common {

namespace thread_cpp { namespace {

constexpr unsigned int kThreadCreateErrorCode = 7;

// Maps a priority onto the range of the thread's own scheduling policy.
bool ThreadApplyPriority(pthread_t thread, ThreadAccessor::Priority priority) {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(thread, &policy, &param) != 0) return false;
  const int lo = sched_get_priority_min(policy);
  const int hi = sched_get_priority_max(policy);
  if (lo < 0 || hi < 0) return false;
  int level = static_cast<int>(priority);
  if (level < ThreadAccessor::PriorityLowest) level = ThreadAccessor::PriorityLowest;
  if (level > ThreadAccessor::PriorityHighest) level = ThreadAccessor::PriorityHighest;
  param.sched_priority = lo + (hi - lo) * level / ThreadAccessor::PriorityHighest;
  return pthread_setschedparam(thread, policy, &param) == 0;
}

// Starts `entry` with every signal blocked in the new thread, leaving the
// caller's own mask untouched. Returns 0 or the pthread error.
int ThreadStartBlocked(pthread_t* handle, void* (*entry)(void*), void* argument) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  sigset_t all;
  sigfillset(&all);
  rc = pthread_attr_setsigmask_np(&attr, &all);
  if (rc == 0) rc = pthread_create(handle, &attr, entry, argument);
  pthread_attr_destroy(&attr);
  return rc;
}

[[noreturn]] void ThrowThreadCreateError(int rc) {
  Error error(COMMON_LOCATION, kThreadCreateErrorCode, TEXT_COMMON_CANNOT_CREATE_THREAD);
  error.AddPosixError(rc);
  throw error;
}

// ---- the pool ----

struct PoolTask {
  ThreadPool::Function function = nullptr;
  void* argument = nullptr;
  ThreadAccessor::Priority priority = ThreadAccessor::PriorityNormal;
  std::mutex mutex;
  std::condition_variable doneCond;
  bool done = false;
};

class PoolAccessor final : public ThreadAccessor {
 public:
  explicit PoolAccessor(std::shared_ptr<PoolTask> task) : m_task(std::move(task)) {}
  void Wait() override {
    std::unique_lock<std::mutex> lock(m_task->mutex);
    m_task->doneCond.wait(lock, [this] { return m_task->done; });
  }

 private:
  std::shared_ptr<PoolTask> m_task;
};

struct PoolWorker {
  pthread_t handle{};
  std::condition_variable wake;
  std::shared_ptr<PoolTask> task;  // set by the pool, taken by the worker
  bool stop = false;               // Shutdown asked it to end
};

// Everything below is guarded by `mutex`. The pool lives for the whole
// process (never destroyed), so a worker can never outlive its lock; the
// threads themselves end through Shutdown or their idle time.
struct PoolState {
  std::mutex mutex;
  std::vector<PoolWorker*> all;   // every worker running, until Shutdown takes it
  std::vector<PoolWorker*> idle;  // waiting for work, most recent last
  unsigned int idleMs = 2000;
  std::mutex shutdownMutex;       // one Shutdown at a time
  PoolState* forkedFrom = nullptr;  // the parent's pool, kept reachable
};

PoolState* g_pool = nullptr;

// A forked child has only the thread that forked: the workers its copy of
// the pool lists are the parent's, and one of them may have held the pool's
// lock at the fork. Work handed to them would wait for ever, so the child
// starts from an empty pool of its own.
void PoolAfterForkInChild() {
  auto* fresh = new PoolState;
  fresh->idleMs = g_pool->idleMs;
  fresh->forkedFrom = g_pool;
  g_pool = fresh;
}

PoolState& ThePool() {
  static const bool once = [] {
    g_pool = new PoolState;
    pthread_atfork(nullptr, nullptr, &PoolAfterForkInChild);
    return true;
  }();
  (void)once;
  return *g_pool;
}

void PoolRemoveIdle(PoolState& pool, PoolWorker* worker) {
  for (auto it = pool.idle.begin(); it != pool.idle.end(); ++it) {
    if (*it == worker) {
      pool.idle.erase(it);
      return;
    }
  }
}

void* PoolWorkerEntry(void* argument) {
  auto* worker = static_cast<PoolWorker*>(argument);
  PoolState& pool = ThePool();
  std::unique_lock<std::mutex> lock(pool.mutex);
  for (;;) {
    if (!worker->task) {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(pool.idleMs);
      while (!worker->task && !worker->stop) {
        if (worker->wake.wait_until(lock, deadline) == std::cv_status::timeout) break;
      }
      if (!worker->task) break;  // idle too long, or shut down
    }
    std::shared_ptr<PoolTask> task = std::move(worker->task);
    worker->task.reset();
    lock.unlock();

    ThreadApplyPriority(pthread_self(), task->priority);
    task->function(task->argument);

    // Back on the idle list before the waiter hears of the end, so that a
    // caller running tasks one after another keeps reusing this thread.
    lock.lock();
    if (!worker->stop) pool.idle.push_back(worker);
    lock.unlock();
    {
      std::lock_guard<std::mutex> taskLock(task->mutex);
      task->done = true;
      task->doneCond.notify_all();
    }
    task.reset();
    lock.lock();
  }
  PoolRemoveIdle(pool, worker);
  const auto listed = std::find(pool.all.begin(), pool.all.end(), worker);
  if (listed != pool.all.end()) {
    // Ended on its idle time: no one would join it before the process
    // ends, so it lets go of itself. One that Shutdown took is joined there.
    pool.all.erase(listed);
    pthread_detach(pthread_self());
    delete worker;
  }
  return nullptr;
}

} }  // namespace thread_cpp

ThreadAccessor::~ThreadAccessor() = default;

std::unique_ptr<ThreadAccessor> ThreadPool::CreateThread(Function function, void* argument,
                                                         ThreadAccessor::Priority priority) {
  thread_cpp::PoolState& pool = thread_cpp::ThePool();

  auto task = std::make_shared<thread_cpp::PoolTask>();
  task->function = function;
  task->argument = argument;
  task->priority = priority;
  auto accessor = std::make_unique<thread_cpp::PoolAccessor>(task);

  std::lock_guard<std::mutex> lock(pool.mutex);
  if (!pool.idle.empty()) {
    thread_cpp::PoolWorker* worker = pool.idle.back();
    pool.idle.pop_back();
    worker->task = std::move(task);
    worker->wake.notify_one();
    return accessor;
  }
  auto worker = std::make_unique<thread_cpp::PoolWorker>();
  worker->task = std::move(task);
  pool.all.reserve(pool.all.size() + 1);
  // A worker puts itself back on the idle list on its own thread, where a
  // failed allocation could only end the process: the room is made here,
  // where it is the caller's to hear.
  pool.idle.reserve(pool.all.size() + 1);
  const int rc = thread_cpp::ThreadStartBlocked(&worker->handle, thread_cpp::PoolWorkerEntry, worker.get());
  if (rc != 0) thread_cpp::ThrowThreadCreateError(rc);
  pool.all.push_back(worker.release());
  return accessor;
}

void ThreadPool::Shutdown() {
  thread_cpp::PoolState& pool = thread_cpp::ThePool();
  std::lock_guard<std::mutex> serial(pool.shutdownMutex);
  std::vector<thread_cpp::PoolWorker*> workers;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    workers.swap(pool.all);
    pool.idle.clear();
    for (thread_cpp::PoolWorker* worker : workers) {
      worker->stop = true;
      worker->wake.notify_one();
    }
  }
  for (thread_cpp::PoolWorker* worker : workers) {
    pthread_join(worker->handle, nullptr);
    delete worker;
  }
}

void ThreadPool::SetIdleTimeout(unsigned int milliseconds) {
  thread_cpp::PoolState& pool = thread_cpp::ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.idleMs = milliseconds;
}

struct Thread::Start {
  Function function = nullptr;
  void* argument = nullptr;
  std::mutex mutex;
  std::condition_variable started;
  unsigned long id = 0;
};

void* Thread::Entry(void* handoff) {
  Function function;
  void* argument;
  {
    std::unique_ptr<std::shared_ptr<Start>> owned(static_cast<std::shared_ptr<Start>*>(handoff));
    Start& start = **owned;
    function = start.function;
    argument = start.argument;
    std::lock_guard<std::mutex> lock(start.mutex);
    start.id = GetCurrentThreadId();
    start.started.notify_one();
  }
  const unsigned int result = function(argument);
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(result));
}

Thread::Thread(Function function, void* argument) {
  auto start = std::make_shared<Start>();
  start->function = function;
  start->argument = argument;
  auto handoff = std::make_unique<std::shared_ptr<Start>>(start);
  pthread_t handle;
  if (thread_cpp::ThreadStartBlocked(&handle, &Thread::Entry, handoff.get()) != 0) return;
  handoff.release();  // the thread owns it now
  m_handle = handle;
  m_joinable = true;
  // Wait for the id, so GetId answers at once and from any thread.
  std::unique_lock<std::mutex> lock(start->mutex);
  start->started.wait(lock, [&] { return start->id != 0; });
  m_id = start->id;
}

Thread::~Thread() {
  if (m_joinable) pthread_detach(static_cast<pthread_t>(m_handle));
}

void Thread::Wait() {
  if (!m_joinable) return;
  void* result = nullptr;
  pthread_join(static_cast<pthread_t>(m_handle), &result);
  m_joinable = false;
  m_exitCode = static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(result));
}

bool Thread::SetPriority(ThreadAccessor::Priority priority) {
  if (!m_joinable) return false;
  return thread_cpp::ThreadApplyPriority(static_cast<pthread_t>(m_handle), priority);
}

unsigned long GetCurrentThreadId() {
  thread_local const unsigned long id = static_cast<unsigned long>(gettid());
  return id;
}

unsigned int Tls::AllocPtr(void (*destructor)(void*)) {
  pthread_key_t key;
  if (pthread_key_create(&key, destructor) != 0) return 0xFFFFFFFFu;
  return static_cast<unsigned int>(key);
}

void* Tls::GetPtr(unsigned int key) { return pthread_getspecific(static_cast<pthread_key_t>(key)); }

bool Tls::SetPtr(unsigned int key, void* value) {
  return pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0;
}

bool Tls::FreePtr(unsigned int key) { return pthread_key_delete(static_cast<pthread_key_t>(key)) == 0; }

unsigned int GetNumberOfProcessors() {
  // The processors the process may run on, not those the machine has: a
  // host that pins its backup to two cores of sixteen gets two workers, not
  // sixteen fighting over two. The mask is sized for the kernel's largest
  // processor number, which may exceed the fixed cpu_set_t.
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  for (std::size_t cpus = configured > 1024 ? static_cast<std::size_t>(configured) : 1024; cpus <= (1u << 20);
       cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int got = sched_getaffinity(0, bytes, set);
    const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    const bool tooSmall = got != 0 && errno == EINVAL;
    CPU_FREE(set);
    if (count > 0) return static_cast<unsigned int>(count);
    if (!tooSmall) break;
  }
  return online > 0 ? static_cast<unsigned int>(online) : 1u;
}

void GetMemoryInfo(MemoryInfo& info) {
  const long pageSize = sysconf(_SC_PAGESIZE);
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long freePages = sysconf(_SC_AVPHYS_PAGES);
  const unsigned long long page = pageSize > 0 ? static_cast<unsigned long long>(pageSize) : 0;
  info.totalPhysical = pages > 0 ? static_cast<unsigned long long>(pages) * page : 0;
  info.availablePhysical = freePages > 0 ? static_cast<unsigned long long>(freePages) * page : 0;
  if (info.availablePhysical > info.totalPhysical) info.availablePhysical = info.totalPhysical;
}

}  // namespace Common
