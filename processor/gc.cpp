#include "processor/gc.h"

#include <sched.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <vector>

#include "common/sync.h"
#include "processor/refobject.h"
#include "processor/refs.h"

namespace Processor {

namespace gc_cpp { namespace {

// Guards the member-reference registry and the shutdown list. Static storage
// and constant-initialised, so registrations from static objects work.
Common::StaticMutex g_gcLock;
MemberRefBase* g_gcMembers = nullptr;  // head of the registry list
std::vector<const RefObject*>* g_gcShutdown = nullptr;
std::atomic<bool> g_gcAttached{false};
std::atomic<long> g_gcPendingDestructions{0};

} }  // namespace gc_cpp

void GC::Attach() noexcept { gc_cpp::g_gcAttached.store(true, std::memory_order_release); }

bool GC::IsAttached() noexcept { return gc_cpp::g_gcAttached.load(std::memory_order_acquire); }

void GC::Cleanup() noexcept { sched_yield(); }

void GCCleanup() noexcept { GC::Cleanup(); }

long GC::PendingDestructions() noexcept {
  return gc_cpp::g_gcPendingDestructions.load(std::memory_order_acquire);
}

void GC::_BeginDestruction() noexcept {
  gc_cpp::g_gcPendingDestructions.fetch_add(1, std::memory_order_acq_rel);
}

void GC::_EndDestruction() noexcept {
  gc_cpp::g_gcPendingDestructions.fetch_sub(1, std::memory_order_acq_rel);
}

void GC::_Register(MemberRefBase* ref) noexcept {
  Common::ScopedLock<Common::StaticMutex> guard(gc_cpp::g_gcLock);
  ref->m_prev = nullptr;
  ref->m_next = gc_cpp::g_gcMembers;
  if (gc_cpp::g_gcMembers) gc_cpp::g_gcMembers->m_prev = ref;
  gc_cpp::g_gcMembers = ref;
}

void GC::_Unregister(MemberRefBase* ref) noexcept {
  Common::ScopedLock<Common::StaticMutex> guard(gc_cpp::g_gcLock);
  if (ref->m_prev)
    ref->m_prev->m_next = ref->m_next;
  else if (gc_cpp::g_gcMembers == ref)
    gc_cpp::g_gcMembers = ref->m_next;
  if (ref->m_next) ref->m_next->m_prev = ref->m_prev;
  ref->m_prev = ref->m_next = nullptr;
}

void GC::_RegisterShutdown(const RefObject* instance) noexcept {
  if (!instance) return;
  bool stored = false;
  {
    Common::ScopedLock<Common::StaticMutex> guard(gc_cpp::g_gcLock);
    try {
      if (!gc_cpp::g_gcShutdown) gc_cpp::g_gcShutdown = new std::vector<const RefObject*>();
      gc_cpp::g_gcShutdown->push_back(instance);
      stored = true;
    } catch (...) {
    }
  }
  // Without room in the list the instance simply dies with its last user.
  if (!stored) instance->Release();
}

void GC::Detach() noexcept {
  // Member references first: each round takes the target out of one
  // reference under the lock and releases it outside, since a release may
  // destroy objects whose own member references leave the registry.
  for (;;) {
    const RefObject* target = nullptr;
    {
      Common::ScopedLock<Common::StaticMutex> guard(gc_cpp::g_gcLock);
      MemberRefBase* best = nullptr;
      for (MemberRefBase* r = gc_cpp::g_gcMembers; r; r = r->m_next) {
        if (r->IsEmpty()) continue;
        if (!best || r->m_priority < best->m_priority) best = r;
      }
      if (best) target = best->_TakeForCollector();
      if (!best) break;
    }
    if (target) target->Release();
  }

  // Then the singletons kept for shutdown, the latest first.
  for (;;) {
    const RefObject* instance = nullptr;
    {
      Common::ScopedLock<Common::StaticMutex> guard(gc_cpp::g_gcLock);
      if (!gc_cpp::g_gcShutdown || gc_cpp::g_gcShutdown->empty()) break;
      instance = gc_cpp::g_gcShutdown->back();
      gc_cpp::g_gcShutdown->pop_back();
    }
    instance->Release();
  }
  {
    // The emptied list goes too (a later registration makes it anew), so
    // that a library unloaded after its shutdown leaves nothing of it.
    Common::ScopedLock<Common::StaticMutex> guard(gc_cpp::g_gcLock);
    if (gc_cpp::g_gcShutdown && gc_cpp::g_gcShutdown->empty()) {
      delete gc_cpp::g_gcShutdown;
      gc_cpp::g_gcShutdown = nullptr;
    }
  }

  gc_cpp::g_gcAttached.store(false, std::memory_order_release);
#ifndef NDEBUG
  // Debug builds name what outlives the collector: objects still referenced
  // from outside member references (or leaked) at this point.
  const long live = RefObject::GetLiveObjectCount();
  if (live > 0)
    std::fprintf(stderr, "Processor::GC::Detach: %ld objects still alive\n", live);
#endif
}

// --- MemberRefBase -----------------------------------------------------------

MemberRefBase::MemberRefBase(int priority, const RefObject* holder) noexcept
    : m_holder(holder), m_priority(priority) {
  GC::_Register(this);
}

MemberRefBase::~MemberRefBase() {
  GC::_Unregister(this);
  _Exchange(nullptr, nullptr);
}

void MemberRefBase::LockSpin() const noexcept {
  while (m_spin.test_and_set(std::memory_order_acquire)) sched_yield();
}

bool MemberRefBase::IsEmpty() const noexcept {
  LockSpin();
  const bool empty = m_object == nullptr;
  UnlockSpin();
  return empty;
}

void MemberRefBase::_Exchange(const RefObject* object, void* typed) noexcept {
  LockSpin();
  const RefObject* old = m_object;
  m_object = object;
  m_typed = object ? typed : nullptr;
  UnlockSpin();
  if (old) old->Release();
}

void* MemberRefBase::_Capture() const noexcept {
  LockSpin();
  void* p = m_typed;
  if (m_object) m_object->AddRef();
  UnlockSpin();
  return p;
}

const RefObject* MemberRefBase::_TakeForCollector() noexcept {
  LockSpin();
  const RefObject* old = m_object;
  m_object = nullptr;
  m_typed = nullptr;
  UnlockSpin();
  return old;
}

}  // namespace Processor
