#include "common/sync.h"

#include <cerrno>
#include <climits>
#include <ctime>

namespace sync_cpp { namespace {

// Waits measure time on the monotonic clock, so a change of the wall clock
// neither shortens nor stretches a time-out.
void InitMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

timespec SyncDeadlineAfter(unsigned int milliseconds) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long nsec = now.tv_nsec + static_cast<long long>(milliseconds % 1000) * 1000000LL;
  now.tv_sec += static_cast<time_t>(milliseconds / 1000) + static_cast<time_t>(nsec / 1000000000LL);
  now.tv_nsec = static_cast<long>(nsec % 1000000000LL);
  return now;
}

// The one thread blocked in Common::WaitForAnyEventImpl; every event it
// waits for holds one registration pointing at it.
struct SyncAnyWaiter {
  SyncAnyWaiter() {
    pthread_mutex_init(&mutex, nullptr);
    InitMonotonicCond(&cond);
  }
  ~SyncAnyWaiter() {
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
  }
  SyncAnyWaiter(const SyncAnyWaiter&) = delete;
  SyncAnyWaiter& operator=(const SyncAnyWaiter&) = delete;

  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool fired = false;
};

} }  // namespace sync_cpp

Mutex::Mutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

Mutex::~Mutex() { pthread_mutex_destroy(&m_mutex); }

void Mutex::Lock() { pthread_mutex_lock(&m_mutex); }

void Mutex::Unlock() { pthread_mutex_unlock(&m_mutex); }

bool Mutex::TryLock() { return pthread_mutex_trylock(&m_mutex) == 0; }

namespace Common {

// One registration of a WaitForAnyEventImpl caller on one event. Lock order:
// the event's mutex, then the waiter's; the waiter never holds its own mutex
// while it takes an event's.
struct EventObserver {
  sync_cpp::SyncAnyWaiter* waiter = nullptr;
  ::Event* event = nullptr;
  EventObserver* prev = nullptr;
  EventObserver* next = nullptr;

  // Caller holds event.m_mutex.
  static void NotifyAllLocked(::Event& event) {
    for (EventObserver* o = event.m_observers; o; o = o->next) {
      pthread_mutex_lock(&o->waiter->mutex);
      o->waiter->fired = true;
      pthread_cond_signal(&o->waiter->cond);
      pthread_mutex_unlock(&o->waiter->mutex);
    }
  }

  // Caller holds event->m_mutex.
  void LinkLocked() {
    prev = nullptr;
    next = event->m_observers;
    if (next) next->prev = this;
    event->m_observers = this;
  }

  void Unlink() {
    pthread_mutex_lock(&event->m_mutex);
    if (prev) {
      prev->next = next;
    } else {
      event->m_observers = next;
    }
    if (next) next->prev = prev;
    pthread_mutex_unlock(&event->m_mutex);
    prev = next = nullptr;
  }

  static bool TryConsume(::Event& event) {
    pthread_mutex_lock(&event.m_mutex);
    bool got = event.TryConsumeLocked();
    pthread_mutex_unlock(&event.m_mutex);
    return got;
  }

  static unsigned int WaitAny(::Event* const* events, unsigned int count,
                              unsigned int milliseconds);
};

unsigned int EventObserver::WaitAny(::Event* const* events, unsigned int count,
                                    unsigned int milliseconds) {
  if (!events || count == 0) return kWaitTimeout;

  sync_cpp::SyncAnyWaiter waiter;
  // A small fixed set covers the callers; more events take a heap array.
  EventObserver local[8];
  EventObserver* regs = count <= 8 ? local : new EventObserver[count];
  unsigned int registered = 0;
  unsigned int result = kWaitTimeout;

  // Check each event and register on it under its own lock, so a Set that
  // comes after the check always finds the registration.
  for (unsigned int i = 0; i < count; ++i) {
    ::Event* ev = events[i];
    if (!ev) continue;
    pthread_mutex_lock(&ev->m_mutex);
    if (ev->TryConsumeLocked()) {
      pthread_mutex_unlock(&ev->m_mutex);
      result = i;
      break;
    }
    regs[i].waiter = &waiter;
    regs[i].event = ev;
    regs[i].LinkLocked();
    pthread_mutex_unlock(&ev->m_mutex);
    registered = i + 1;
  }

  if (result == kWaitTimeout && milliseconds != 0) {
    const timespec deadline = sync_cpp::SyncDeadlineAfter(milliseconds);
    bool timedOut = false;
    while (result == kWaitTimeout) {
      pthread_mutex_lock(&waiter.mutex);
      while (!waiter.fired && !timedOut) {
        if (pthread_cond_timedwait(&waiter.cond, &waiter.mutex, &deadline) == ETIMEDOUT) {
          timedOut = true;
        }
      }
      waiter.fired = false;
      pthread_mutex_unlock(&waiter.mutex);
      // Another waiter may have taken an automatic-reset signal first: then
      // wait on; the lowest signalled index wins.
      for (unsigned int i = 0; i < count; ++i) {
        if (events[i] && TryConsume(*events[i])) {
          result = i;
          break;
        }
      }
      if (timedOut) break;
    }
  }

  for (unsigned int i = 0; i < registered; ++i) {
    if (regs[i].event) regs[i].Unlink();
  }
  if (regs != local) delete[] regs;
  return result;
}

unsigned int WaitForAnyEventImpl(::Event* const* events, unsigned int count,
                                 unsigned int milliseconds) {
  return EventObserver::WaitAny(events, count, milliseconds);
}

}  // namespace Common

Event::Event(bool manualReset, bool initialState)
    : m_manual(manualReset), m_signalled(initialState) {
  pthread_mutex_init(&m_mutex, nullptr);
  sync_cpp::InitMonotonicCond(&m_cond);
}

Event::~Event() {
  pthread_cond_destroy(&m_cond);
  pthread_mutex_destroy(&m_mutex);
}

bool Event::TryConsumeLocked() {
  if (!m_signalled) return false;
  if (!m_manual) m_signalled = false;
  return true;
}

void Event::Set() {
  pthread_mutex_lock(&m_mutex);
  m_signalled = true;
  // An automatic-reset event wakes one blocked Wait; whoever takes the event
  // lock first consumes the signal, the others wait on.
  if (m_manual) {
    pthread_cond_broadcast(&m_cond);
  } else {
    pthread_cond_signal(&m_cond);
  }
  Common::EventObserver::NotifyAllLocked(*this);
  pthread_mutex_unlock(&m_mutex);
}

void Event::Reset() {
  pthread_mutex_lock(&m_mutex);
  m_signalled = false;
  pthread_mutex_unlock(&m_mutex);
}

void Event::Wait() {
  pthread_mutex_lock(&m_mutex);
  while (!TryConsumeLocked()) pthread_cond_wait(&m_cond, &m_mutex);
  pthread_mutex_unlock(&m_mutex);
}

bool Event::Wait(unsigned int milliseconds) {
  pthread_mutex_lock(&m_mutex);
  bool got = TryConsumeLocked();
  if (!got && milliseconds != 0) {
    const timespec deadline = sync_cpp::SyncDeadlineAfter(milliseconds);
    for (;;) {
      int rc = pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
      got = TryConsumeLocked();
      if (got || rc == ETIMEDOUT) break;
    }
  }
  pthread_mutex_unlock(&m_mutex);
  return got;
}

Semaphore::Semaphore(unsigned int initial) {
  sem_init(&m_sem, 0, initial <= SEM_VALUE_MAX ? initial : SEM_VALUE_MAX);
}

Semaphore::~Semaphore() { sem_destroy(&m_sem); }

void Semaphore::Wait() {
  while (sem_wait(&m_sem) != 0 && errno == EINTR) {
  }
}

bool Semaphore::TryWait() {
  for (;;) {
    if (sem_trywait(&m_sem) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void Semaphore::Signal() { sem_post(&m_sem); }

void Semaphore::Signal(unsigned int n) {
  for (unsigned int i = 0; i < n; ++i) sem_post(&m_sem);
}
