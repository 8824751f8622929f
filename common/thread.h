#pragma once

// Threads: a thread wrapper, the process's reusable thread pool, per-thread
// pointer slots and the machine's processor and memory figures.

#include <memory>

namespace Common {

// Handle of a function running on a pooled thread.
class ThreadAccessor {
 public:
  // Scheduling priority within the thread's policy: Highest is the policy's
  // maximum, Lowest its minimum. Under the default time-sharing policy every
  // value means the same.
  enum Priority { PriorityLowest = 0, PriorityBelowNormal = 1, PriorityNormal = 2, PriorityHighest = 3 };

  virtual ~ThreadAccessor();
  // Blocks until the function has returned (at once when it already has).
  virtual void Wait() = 0;

 protected:
  ThreadAccessor() = default;
  ThreadAccessor(const ThreadAccessor&) = delete;
  ThreadAccessor& operator=(const ThreadAccessor&) = delete;
};

class ThreadPool {
 public:
  using Function = unsigned int (*)(void*);

  // Runs function(argument) on an idle pooled thread, or on a new one. Throws
  // a Common::Error (code 7) when no thread can be had.
  static std::unique_ptr<ThreadAccessor> CreateThread(Function function, void* argument,
                                                      ThreadAccessor::Priority priority);
  // Ends every pooled thread: idle ones at once, busy ones when their function
  // returns; returns when all have ended. The pool starts new threads again
  // on the next CreateThread. Called before the library is unloaded.
  static void Shutdown();
  // How long an idle pooled thread waits for work before it ends (default
  // 2000 ms).
  static void SetIdleTimeout(unsigned int milliseconds);
};

// A thread that starts at once, with every signal blocked in it, so that
// signals go to the host's threads.
class Thread {
 public:
  using Function = unsigned int (*)(void*);

  Thread(Function function, void* argument);
  // Releases a joined thread; a thread still running is detached.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Joins the thread; returns at once when it has already been joined or did
  // not start. For the owner only (not from two threads at once).
  void Wait();
  // The thread's system id (as Common::GetCurrentThreadId answers inside it);
  // 0 when the thread did not start.
  unsigned long GetId() const { return m_id; }
  // True when the priority was applied.
  bool SetPriority(ThreadAccessor::Priority priority);
  // The function's result, valid after Wait.
  unsigned int GetExitCode() const { return m_exitCode; }

 private:
  struct Start;
  static void* Entry(void* start);

  unsigned long m_id = 0;
  unsigned long m_handle = 0;  // pthread_t
  bool m_joinable = false;
  unsigned int m_exitCode = 0;
};

// The calling thread's system id (never 0).
unsigned long GetCurrentThreadId();

// Per-thread pointer slots.
class Tls {
 public:
  // A new slot; `destructor` (may be null) runs at thread exit for a non-null
  // value. Returns 0xFFFFFFFF when no slot can be made.
  static unsigned int AllocPtr(void (*destructor)(void*));
  // The calling thread's value; null when it never set one.
  static void* GetPtr(unsigned int key);
  static bool SetPtr(unsigned int key, void* value);
  static bool FreePtr(unsigned int key);
};

// The processors the calling thread may run on (its CPU affinity, which
// threads inherit), at least 1.
unsigned int GetNumberOfProcessors();

struct MemoryInfo {
  unsigned long long totalPhysical = 0;      // bytes
  unsigned long long availablePhysical = 0;  // bytes, at most totalPhysical
};
void GetMemoryInfo(MemoryInfo& info);

}  // namespace Common
