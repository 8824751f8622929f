#include "processor/refobject.h"

#include <sched.h>

#include <cstdlib>
#include <new>

#include "processor/gc.h"

namespace Processor {

namespace refobject_cpp { namespace {
std::atomic<long> g_refObjectLiveCount{0};
std::atomic<unsigned int> g_refObjectFailAllocations{0};
} }  // namespace refobject_cpp

void* RefObject::operator new(std::size_t size) noexcept {
  if (!GC::IsAttached()) GC::Attach();
  unsigned int fail = refobject_cpp::g_refObjectFailAllocations.load(std::memory_order_relaxed);
  while (fail != 0) {
    if (refobject_cpp::g_refObjectFailAllocations.compare_exchange_weak(fail, fail - 1)) return nullptr;
  }
  return std::malloc(size ? size : 1);
}

void RefObject::operator delete(void* p) noexcept { std::free(p); }

RefObject::RefObject() noexcept { refobject_cpp::g_refObjectLiveCount.fetch_add(1, std::memory_order_relaxed); }

RefObject::RefObject(const RefObject&) noexcept {
  refobject_cpp::g_refObjectLiveCount.fetch_add(1, std::memory_order_relaxed);
}

RefObject::~RefObject() {
  // Weak references stop naming the object before its memory goes.
  if (WeakProxy* proxy = m_weak.load(std::memory_order_acquire)) {
    proxy->ClearTarget();
    proxy->Release();
  }
  refobject_cpp::g_refObjectLiveCount.fetch_sub(1, std::memory_order_relaxed);
}

WeakProxy* RefObject::_GetWeakProxy() const noexcept {
  WeakProxy* proxy = m_weak.load(std::memory_order_acquire);
  if (!proxy) {
    WeakProxy* fresh = new (std::nothrow) WeakProxy(this);
    if (!fresh) return nullptr;
    if (m_weak.compare_exchange_strong(proxy, fresh, std::memory_order_acq_rel)) {
      proxy = fresh;
    } else {
      fresh->Release();  // another thread installed one first
    }
  }
  proxy->AddRef();
  return proxy;
}

void WeakProxy::Release() noexcept {
  if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void WeakProxy::Spin() noexcept {
  while (m_spin.test_and_set(std::memory_order_acquire)) sched_yield();
}

const RefObject* WeakProxy::LockTarget() noexcept {
  Spin();
  // The object cannot finish its destructor while the lock is held, so its
  // count is still readable here; 0 means it is on its way out.
  const RefObject* target = m_target;
  if (target && !target->TryAddRef()) target = nullptr;
  Unspin();
  return target;
}

void WeakProxy::ClearTarget() noexcept {
  Spin();
  m_target = nullptr;
  Unspin();
}

long RefObject::GetLiveObjectCount() noexcept {
  return refobject_cpp::g_refObjectLiveCount.load(std::memory_order_acquire);
}

void RefObject::_FailNextAllocations(unsigned int count) noexcept {
  refobject_cpp::g_refObjectFailAllocations.store(count, std::memory_order_relaxed);
}

bool RefObject::TryAddRef() const noexcept {
  unsigned long n = m_refs.load(std::memory_order_relaxed);
  while (n != 0) {
    if (m_refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel,
                                     std::memory_order_relaxed))
      return true;
  }
  return false;
}

void RefObject::Release() const noexcept {
  if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    GC::_BeginDestruction();
    DeleteRefObject();
    GC::_EndDestruction();
  }
}

void RefObject::DeleteRefObject() const noexcept { delete this; }

}  // namespace Processor
