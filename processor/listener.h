#pragma once

// Processor::Listener: a work queue served by one thread. Any thread hands
// it a call, to be run later (_Async) or while the handing thread waits for
// the result (_Execute); the thread that drives the listener (Run, or
// WaitEvent with RunWhileEvents) runs the calls one at a time in the order
// they were queued.
//
// Work items come from one process-wide pool shared by all listeners, so
// posting does not allocate once the pool has warmed up.
//
// A caller waiting in _Execute always comes back: with the call's result,
// with the error the call threw, with an internal error when it threw
// anything else, or with the listener's terminated error when the call will
// not run (the listener was terminated, or destroyed, before running it).

#include <atomic>

#include "common/error.h"
#include "common/sync.h"
#include "processor/interface.h"
#include "processor/protected_object.h"
#include "processor/refs.h"
#include "processor/serializer.h"
#include "processor/singleton.h"

namespace Processor {

// The code of the error a call gets from a listener that will not run it.
constexpr unsigned int kListenerTerminatedCode = 0x10430;
// The code of the error a waiting caller gets when its call threw something
// other than a Common::Error.
constexpr unsigned int kListenerUnexpectedExceptionCode = 0x10431;

class Listener : public virtual Serializer {
 public:
  PROCESSOR_INTERFACE("Processor::Listener", 0xad15ba10, Serializer);

  // One posted call. Synchronous items point `result` at the waiting
  // caller's variable and are handed back to the pool by that caller.
  struct _tagExecute {
    unsigned int (*callback)(void*) = nullptr;
    void* argument = nullptr;
    unsigned int* result = nullptr;
    ::Event done{false, false};
    Common::Error error;
    _tagExecute* next = nullptr;
  };

  // The process-wide free list of work items: created by the first listener,
  // freed with the last one's reference. It never shrinks while it lives.
  template <class Item>
  class Recycle : public Singleton<Recycle<Item>, false>, public ProtectedObject {
   public:
    // An item from the free list, or a new one; throws the out-of-memory
    // error when none can be made.
    Item* Take();
    void Put(Item* item) noexcept;
    // Items now waiting in the free list.
    unsigned int FreeCount() const noexcept;

   private:
    friend class Singleton<Recycle<Item>, false>;
    Recycle() noexcept = default;
    ~Recycle() override;

    Item* m_free = nullptr;
  };
  using Pool = Recycle<_tagExecute>;

  // Throws the out-of-memory error when the pool cannot be made.
  Listener();

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  // Queues callback(argument); false on a terminated listener (nothing is
  // queued then).
  bool _Async(unsigned int (*callback)(void*), void* argument) override;
  // Queues callback(argument) and waits until it has run; returns its result
  // or throws what it threw (see the head note). A terminated listener throws
  // its terminated error at once.
  unsigned int _Execute(unsigned int (*callback)(void*), void* argument) override;

  // Runs the oldest queued item on this thread; false when none was queued.
  // Never throws: what a call throws goes to its waiting caller (or is
  // dropped for an asynchronous call).
  bool RunOneEvent() noexcept;
  // Runs items until the queue is empty; returns false.
  bool RunWhileEvents() noexcept;
  // Runs items as they are posted until the listener is terminated, then
  // drains the queue and returns. Returns at once on a terminated listener.
  void Run() noexcept;
  // Blocks until there is something to do; false once terminated.
  bool WaitEvent();
  // Blocks until no Run is executing.
  void Wait() const;
  // Ends the listener: no more calls are accepted, a Run drains what is
  // queued and returns, and every synchronous call still queued is completed
  // at once with the terminated error.
  void Terminate() noexcept;
  // Moves every item queued on `other`, in order, to the end of this queue
  // (each counted, so a Run of this listener reaches them without further
  // posts). Nothing happens for this listener itself or null.
  void Seize(Listener* other) noexcept;

  bool IsTerminated() const noexcept { return m_terminated.load(std::memory_order_acquire); }
  // Items now queued (a debug aid: the answer may be stale at once).
  unsigned int QueuedCount() const noexcept;

 protected:
  // Terminates, waits until no Run is executing, completes any synchronous
  // item still queued with the terminated error and drops the rest.
  ~Listener() override;

 private:
  // Appends under m_lock.
  void AppendLocked(_tagExecute* item) noexcept;
  // Takes the queue head under m_lock; null when empty.
  _tagExecute* PopLocked() noexcept;
  // Completes a synchronous item that will not run.
  static void Refuse(_tagExecute* item) noexcept;
  // Unlinks every synchronous item and refuses it; under m_lock.
  void RefuseSynchronousLocked() noexcept;

  std::atomic<bool> m_terminated{false};
  Semaphore m_signal{0};
  mutable ::Event m_idle{true, false};
  mutable Mutex m_lock;
  _tagExecute* m_head = nullptr;
  _tagExecute* m_tail = nullptr;
  AutoRef<Pool> m_pool;
};

// The listener's terminated error (code kListenerTerminatedCode).
Common::Error MakeListenerTerminatedError();

}  // namespace Processor
