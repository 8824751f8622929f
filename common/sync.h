#pragma once

// Process-local synchronisation: recursive mutexes, a mutex usable in static
// storage, events, semaphores.

#include <pthread.h>
#include <semaphore.h>

// Recursive, process-local mutex. The same thread may lock it again and must
// unlock it as often.
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock();
  void Unlock();
  // Takes the lock only when that needs no wait (or this thread holds it).
  bool TryLock();

 private:
  pthread_mutex_t m_mutex;
};

namespace Common {

// Recursive lock for static storage: constant-initialised and never destroyed,
// so it works before and during static initialisation and at exit.
class StaticMutex {
 public:
  constexpr StaticMutex() noexcept : m_mutex(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP) {}
  StaticMutex(const StaticMutex&) = delete;
  StaticMutex& operator=(const StaticMutex&) = delete;
  void Lock() noexcept { pthread_mutex_lock(&m_mutex); }
  void Unlock() noexcept { pthread_mutex_unlock(&m_mutex); }

 private:
  pthread_mutex_t m_mutex;
};

// Scope guard for any type with Lock() and Unlock().
template <class T>
class ScopedLock {
 public:
  explicit ScopedLock(T& lock) : m_lock(lock) { m_lock.Lock(); }
  ~ScopedLock() { m_lock.Unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  T& m_lock;
};

struct EventObserver;

}  // namespace Common

// Manual- or automatic-reset event. Set() on a manual-reset event releases
// every waiter and stays signalled until Reset(); on an automatic-reset event
// it releases exactly one waiter, or with no waiter stays signalled until the
// next Wait consumes it. Inside namespace Common write it `::Event` (the
// function Common::Event is the trace entry point).
class Event {
 public:
  Event(bool manualReset, bool initialState);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  void Wait();
  // True when signalled within `milliseconds`; 0 tests without waiting.
  bool Wait(unsigned int milliseconds);

 private:
  // Registrations of Common::WaitForAnyEventImpl callers hang off the event
  // as an intrusive list; EventObserver (sync.cpp) does all the work.
  friend struct Common::EventObserver;
  // True when signalled, and then clears an automatic-reset event; the
  // caller holds m_mutex.
  bool TryConsumeLocked();

  pthread_mutex_t m_mutex;
  pthread_cond_t m_cond;
  bool m_manual;
  bool m_signalled;
  Common::EventObserver* m_observers = nullptr;
};

namespace Common {

constexpr unsigned int kWaitTimeout = 0xFFFFFFFFu;

// Waits for any of `count` events; returns the index of the event that was
// signalled (the lowest when several are), or kWaitTimeout. The signal of an
// automatic-reset event is consumed, as by Event::Wait. 0 milliseconds tests
// without waiting; no events answer kWaitTimeout at once.
unsigned int WaitForAnyEventImpl(::Event* const* events, unsigned int count,
                                 unsigned int milliseconds);

}  // namespace Common

// Counting, process-private semaphore.
class Semaphore {
 public:
  explicit Semaphore(unsigned int initial);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Blocks until the count can be decremented (retries on EINTR).
  void Wait();
  // Decrements the count when it is above zero, without blocking.
  bool TryWait();
  void Signal();
  void Signal(unsigned int n);

 private:
  sem_t m_sem;
};
