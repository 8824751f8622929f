// The listener's queue, its run loop and the shared pool of work items.

#include "processor/listener.h"

#include <new>

#include "common/text_table.h"

namespace Processor {

Common::Error MakeListenerTerminatedError() {
  return Common::Error(COMMON_LOCATION, kListenerTerminatedCode, TEXT_PROCESSOR_LISTENER_TERMINATED);
}

// ---------------------------------------------------------------------------
// The pool.

template <class Item>
Item* Listener::Recycle<Item>::Take() {
  {
    ProtectedLock guard(*this);
    if (Item* item = m_free) {
      m_free = item->next;
      item->next = nullptr;
      return item;
    }
  }
  Item* item = new (std::nothrow) Item();
  if (!item) throw Common::OutOfMemoryError();
  return item;
}

template <class Item>
void Listener::Recycle<Item>::Put(Item* item) noexcept {
  item->callback = nullptr;
  item->argument = nullptr;
  item->result = nullptr;
  ProtectedLock guard(*this);
  item->next = m_free;
  m_free = item;
}

template <class Item>
unsigned int Listener::Recycle<Item>::FreeCount() const noexcept {
  ProtectedLock guard(*this);
  unsigned int n = 0;
  for (const Item* item = m_free; item; item = item->next) ++n;
  return n;
}

template <class Item>
Listener::Recycle<Item>::~Recycle() {
  while (Item* item = m_free) {
    m_free = item->next;
    delete item;
  }
}

template class Listener::Recycle<Listener::_tagExecute>;

// ---------------------------------------------------------------------------
// The listener.

namespace listener_cpp { namespace {

// Two Seize calls in opposite directions take the two listener locks in
// opposite orders; holding this while both are taken keeps them apart.
Common::StaticMutex g_seizeLock;

} }  // namespace listener_cpp

Listener::Listener() : m_pool(Pool::GetInstance()) {
  if (!m_pool) throw Common::OutOfMemoryError();
  // Signalled whenever no Run is executing.
  m_idle.Set();
}

Listener::~Listener() {
  Terminate();
  m_idle.Wait();
  m_lock.Lock();
  _tagExecute* item = m_head;
  m_head = m_tail = nullptr;
  m_lock.Unlock();
  while (item) {
    _tagExecute* next = item->next;
    item->next = nullptr;
    if (item->result)
      Refuse(item);  // its caller hands it back to the pool
    else
      m_pool->Put(item);
    item = next;
  }
}

const MetaClass* Listener::GetInterfaceClass() const { return InterfaceMetaClass<Listener>::GetInstance(); }

InterfaceResult Listener::_QueryInterface(unsigned long id) const { return QueryInterfaces<Listener>(this, id); }

void Listener::AppendLocked(_tagExecute* item) noexcept {
  item->next = nullptr;
  if (m_tail)
    m_tail->next = item;
  else
    m_head = item;
  m_tail = item;
}

Listener::_tagExecute* Listener::PopLocked() noexcept {
  _tagExecute* item = m_head;
  if (item) {
    m_head = item->next;
    if (!m_head) m_tail = nullptr;
    item->next = nullptr;
  }
  return item;
}

void Listener::Refuse(_tagExecute* item) noexcept {
  item->error = MakeListenerTerminatedError();
  item->done.Set();
}

void Listener::RefuseSynchronousLocked() noexcept {
  _tagExecute* kept = nullptr;
  _tagExecute* keptTail = nullptr;
  _tagExecute* item = m_head;
  m_head = m_tail = nullptr;
  while (item) {
    _tagExecute* next = item->next;
    item->next = nullptr;
    if (item->result) {
      Refuse(item);
    } else {
      if (keptTail)
        keptTail->next = item;
      else
        kept = item;
      keptTail = item;
    }
    item = next;
  }
  m_head = kept;
  m_tail = keptTail;
}

bool Listener::_Async(unsigned int (*callback)(void*), void* argument) {
  Common::ScopedLock<Mutex> guard(m_lock);
  if (IsTerminated()) return false;
  _tagExecute* item = m_pool->Take();
  item->callback = callback;
  item->argument = argument;
  item->result = nullptr;
  AppendLocked(item);
  m_signal.Signal();
  return true;
}

unsigned int Listener::_Execute(unsigned int (*callback)(void*), void* argument) {
  // Once the item is done the listener may already be gone: from then on
  // only the item and this reference to the pool are used.
  AutoRef<Pool> pool = m_pool;
  _tagExecute* item = pool->Take();
  unsigned int result = 0;
  item->callback = callback;
  item->argument = argument;
  item->result = &result;
  item->error = Common::Error::Success();
  {
    Common::ScopedLock<Mutex> guard(m_lock);
    if (IsTerminated()) {
      pool->Put(item);
      throw MakeListenerTerminatedError();
    }
    AppendLocked(item);
    m_signal.Signal();
  }
  item->done.Wait();
  Common::Error error = item->error;
  item->error = Common::Error::Success();
  pool->Put(item);
  if (error.Failed()) throw error;
  return result;
}

bool Listener::RunOneEvent() noexcept {
  _tagExecute* item = nullptr;
  {
    Common::ScopedLock<Mutex> guard(m_lock);
    item = PopLocked();
  }
  if (!item) return false;
  if (item->result) {
    try {
      *item->result = item->callback ? item->callback(item->argument) : 0;
    } catch (const Common::Error& error) {
      item->error = error;
    } catch (...) {
      item->error = Common::Error(COMMON_LOCATION, kListenerUnexpectedExceptionCode,
                                  TEXT_PROCESSOR_LISTENER_UNEXPECTED_EXCEPTION);
    }
    // The waiting caller hands the item back to the pool.
    item->done.Set();
    return true;
  }
  try {
    if (item->callback) item->callback(item->argument);
  } catch (...) {
    // An asynchronous call has nobody to report to.
  }
  m_pool->Put(item);
  return true;
}

bool Listener::RunWhileEvents() noexcept {
  while (RunOneEvent()) {
  }
  return false;
}

void Listener::Run() noexcept {
  if (IsTerminated()) return;
  m_idle.Reset();
  for (;;) {
    if (!IsTerminated()) {
      m_signal.Wait();
      if (!IsTerminated()) RunOneEvent();
      continue;
    }
    // Terminated: drain what is queued without waiting for posts.
    if (!RunOneEvent()) break;
  }
  m_idle.Set();
}

bool Listener::WaitEvent() {
  {
    Common::ScopedLock<Mutex> guard(m_lock);
    if (IsTerminated()) return false;
    if (m_head) return true;
  }
  m_signal.Wait();
  return !IsTerminated();
}

unsigned int Listener::QueuedCount() const noexcept {
  Common::ScopedLock<Mutex> guard(m_lock);
  unsigned int n = 0;
  for (const _tagExecute* item = m_head; item; item = item->next) ++n;
  return n;
}

void Listener::Wait() const { m_idle.Wait(); }

void Listener::Terminate() noexcept {
  if (IsTerminated()) return;
  Common::ScopedLock<Mutex> guard(m_lock);
  if (IsTerminated()) return;
  m_terminated.store(true, std::memory_order_release);
  // Nobody is bound to run them any more: their callers must not wait.
  RefuseSynchronousLocked();
  m_signal.Signal();
}

void Listener::Seize(Listener* other) noexcept {
  if (!other || other == this) return;
  listener_cpp::g_seizeLock.Lock();
  m_lock.Lock();
  other->m_lock.Lock();
  listener_cpp::g_seizeLock.Unlock();
  unsigned int moved = 0;
  while (_tagExecute* item = other->PopLocked()) {
    AppendLocked(item);
    ++moved;
  }
  // On a terminated listener a synchronous item would never be run.
  if (IsTerminated()) RefuseSynchronousLocked();
  other->m_lock.Unlock();
  if (moved) m_signal.Signal(moved);
  m_lock.Unlock();
}

}  // namespace Processor
