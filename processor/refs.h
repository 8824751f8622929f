#pragma once

// Owning references to reference-counted objects.
//
// AutoRef<T> / ResultRef<T>: strong references; copying adds a reference,
// destruction releases one; empty stands for "none". A reference converts to
// a reference to a base of the same object; QueryInterface<U>() asks the
// object for another interface by id and is empty when it is not offered.
// Making an AutoRef from a raw pointer adds a reference: `AutoRef<T> r(new T)`
// owns the new object's one count.
//
// WeakRef<T>: does not keep the target alive; Lock() yields it while it
// lives.
//
// SafeRef<T>: a strong reference that is never empty (made from an empty
// pointer it raises the null-reference error); passed by value as argument.
//
// MemberRef<T, priority>: a strong reference that one object holds to
// another, registered with the collector, which may reset it (GC::Detach,
// lowest priority first) to break cycles. Reading and retargeting are
// thread-safe.

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "processor/fwd.h"
#include "processor/gc.h"
#include "processor/interface.h"

namespace Processor {

// Throws the null-reference error (Processor::Error 0x10001).
[[noreturn]] void RaiseNullReferenceException();

template <class T>
class AutoRef {
 public:
  using element_type = T;

  AutoRef() noexcept = default;
  AutoRef(std::nullptr_t) noexcept {}
  // Adds a reference to `p` (may be null).
  AutoRef(T* p) noexcept : m_ptr(p) {
    if (m_ptr) m_ptr->AddRef();
  }
  AutoRef(const AutoRef& other) noexcept : AutoRef(other.m_ptr) {}
  AutoRef(AutoRef&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  AutoRef(const AutoRef<U>& other) noexcept : AutoRef(static_cast<T*>(other.get())) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  AutoRef(AutoRef<U>&& other) noexcept : m_ptr(other.Detach()) {}
  // Takes the result of a query for T::InterfaceId (or converts it through
  // its metaclass when it names another interface).
  explicit AutoRef(InterfaceResult&& result) noexcept;

  ~AutoRef() {
    if (m_ptr) m_ptr->Release();
  }

  AutoRef& operator=(const AutoRef& other) noexcept {
    AutoRef(other).swap(*this);
    return *this;
  }
  AutoRef& operator=(AutoRef&& other) noexcept {
    AutoRef(std::move(other)).swap(*this);
    return *this;
  }
  AutoRef& operator=(T* p) noexcept {
    AutoRef(p).swap(*this);
    return *this;
  }
  AutoRef& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  // Takes over one reference the caller holds on `p`.
  static AutoRef Adopt(T* p) noexcept {
    AutoRef r;
    r.m_ptr = p;
    return r;
  }

  T* get() const noexcept { return m_ptr; }
  T* operator->() const {
    if (!m_ptr) RaiseNullReferenceException();
    return m_ptr;
  }
  T& operator*() const { return *operator->(); }
  explicit operator bool() const noexcept { return m_ptr != nullptr; }
  bool IsEmpty() const noexcept { return m_ptr == nullptr; }

  void Reset() noexcept { AutoRef().swap(*this); }
  // Gives up the reference without releasing it.
  T* Detach() noexcept {
    T* p = m_ptr;
    m_ptr = nullptr;
    return p;
  }
  void swap(AutoRef& other) noexcept { std::swap(m_ptr, other.m_ptr); }

  // The same object seen as interface U (asked by U's id); empty when the
  // object does not offer it or this reference is empty.
  template <class U>
  AutoRef<U> QueryInterface() const;

 private:
  T* m_ptr = nullptr;
};

template <class T, class U>
bool operator==(const AutoRef<T>& a, const AutoRef<U>& b) noexcept {
  return a.get() == b.get();
}
template <class T>
bool operator==(const AutoRef<T>& a, std::nullptr_t) noexcept {
  return !a;
}

// New object of type T as a reference owning its one count; empty when the
// allocation failed.
template <class T, class... Args>
AutoRef<T> MakeRef(Args&&... args) {
  return AutoRef<T>(new T(std::forward<Args>(args)...));
}

// The object behind `object` seen as interface U; empty when not offered.
template <class U>
AutoRef<U> InterfaceCast(const Interface* object) {
  if (!object) return AutoRef<U>();
  return AutoRef<U>(object->_QueryInterface(U::InterfaceId));
}

template <class T>
AutoRef<T>::AutoRef(InterfaceResult&& result) noexcept {
  if (!result) return;
  const MetaClass* meta = result.GetMetaClass();
  if (meta->GetId() == T::InterfaceId) {
    m_ptr = static_cast<T*>(result.Detach());
    return;
  }
  // A view of another interface: ask it for T and drop the first view.
  InterfaceResult exact = meta->_QueryInterface(T::InterfaceId, result.Get());
  if (exact && exact.GetMetaClass()->GetId() == T::InterfaceId)
    m_ptr = static_cast<T*>(exact.Detach());
}

template <class T>
template <class U>
AutoRef<U> AutoRef<T>::QueryInterface() const {
  if (!m_ptr) return AutoRef<U>();
  return InterfaceCast<U>(static_cast<const Interface*>(m_ptr));
}

template <class T>
class SafeRef {
 public:
  SafeRef(T* p) : m_ref(p) {
    if (!m_ref) RaiseNullReferenceException();
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  SafeRef(const AutoRef<U>& ref) : SafeRef(static_cast<T*>(ref.get())) {}
  SafeRef(const SafeRef&) noexcept = default;
  SafeRef& operator=(const SafeRef&) noexcept = default;

  T* get() const noexcept { return m_ref.get(); }
  T* operator->() const noexcept { return m_ref.get(); }
  T& operator*() const noexcept { return *m_ref.get(); }
  operator T*() const noexcept { return m_ref.get(); }
  operator const AutoRef<T>&() const noexcept { return m_ref; }

 private:
  AutoRef<T> m_ref;
};

// A reference that does not keep its target alive: Lock() gives a strong
// reference while the target lives and an empty one once its last strong
// reference went.
template <class T>
class WeakRef {
 public:
  WeakRef() noexcept = default;
  WeakRef(T* target) noexcept { Assign(target); }
  WeakRef(const AutoRef<T>& target) noexcept { Assign(target.get()); }
  WeakRef(const WeakRef& other) noexcept : m_proxy(other.m_proxy), m_typed(other.m_typed) {
    if (m_proxy) m_proxy->AddRef();
  }
  WeakRef& operator=(const WeakRef& other) noexcept {
    WeakRef copy(other);
    std::swap(m_proxy, copy.m_proxy);
    std::swap(m_typed, copy.m_typed);
    return *this;
  }
  WeakRef& operator=(T* target) noexcept { return *this = WeakRef(target); }
  ~WeakRef() {
    if (m_proxy) m_proxy->Release();
  }

  AutoRef<T> Lock() const noexcept {
    if (!m_proxy || !m_proxy->LockTarget()) return AutoRef<T>();
    return AutoRef<T>::Adopt(m_typed);
  }
  // True when the reference never named an object or the object is gone.
  bool Expired() const noexcept { return !Lock(); }

 private:
  void Assign(T* target) noexcept {
    if (!target) return;
    m_proxy = static_cast<const RefObject*>(target)->_GetWeakProxy();
    m_typed = m_proxy ? target : nullptr;
  }
  WeakProxy* m_proxy = nullptr;
  T* m_typed = nullptr;
};

// Untyped part of a member reference: the target and its registration.
class MemberRefBase {
 public:
  MemberRefBase(const MemberRefBase&) = delete;
  MemberRefBase& operator=(const MemberRefBase&) = delete;

  int GetPriority() const noexcept { return m_priority; }
  const RefObject* GetHolder() const noexcept { return m_holder; }
  void SetHolder(const RefObject* holder) noexcept { m_holder = holder; }
  bool IsEmpty() const noexcept;

  // Clears the reference (the collector's reset routine).
  void _ResetMember() noexcept { _Exchange(nullptr, nullptr); }

 protected:
  MemberRefBase(int priority, const RefObject* holder) noexcept;
  ~MemberRefBase();

  // Installs `object`/`typed` (already referenced by the caller) and
  // releases the previous target outside the lock.
  void _Exchange(const RefObject* object, void* typed) noexcept;
  // The typed target with one reference added, or null.
  void* _Capture() const noexcept;

 private:
  friend class GC;
  void LockSpin() const noexcept;
  void UnlockSpin() const noexcept { m_spin.clear(std::memory_order_release); }
  // Takes the target out for the collector (no release); null when empty.
  const RefObject* _TakeForCollector() noexcept;

  mutable std::atomic_flag m_spin = ATOMIC_FLAG_INIT;
  const RefObject* m_object = nullptr;
  void* m_typed = nullptr;
  const RefObject* m_holder;
  int m_priority;
  // Registry links (guarded by the collector's lock).
  MemberRefBase* m_prev = nullptr;
  MemberRefBase* m_next = nullptr;
};

template <class T, int Priority = 5>
class MemberRef : public MemberRefBase {
 public:
  static constexpr int kPriority = Priority;

  explicit MemberRef(const RefObject* holder = nullptr) noexcept
      : MemberRefBase(Priority, holder) {}
  explicit MemberRef(T* target, const RefObject* holder = nullptr) noexcept
      : MemberRefBase(Priority, holder) {
    _Reset(target);
  }
  MemberRef(const MemberRef& other) noexcept : MemberRefBase(Priority, other.GetHolder()) {
    _Reset(other._MemberRefToAutoRef().get());
  }
  MemberRef& operator=(const MemberRef& other) noexcept {
    if (this != &other) _Reset(other._MemberRefToAutoRef().get());
    return *this;
  }
  MemberRef& operator=(T* target) noexcept {
    _Reset(target);
    return *this;
  }
  MemberRef& operator=(const AutoRef<T>& target) noexcept {
    _Reset(target.get());
    return *this;
  }
  ~MemberRef() = default;

  // Retargets the reference (null clears it).
  void _Reset(T* target) noexcept {
    if (target) target->AddRef();
    _Exchange(target, target);
  }
  // A strong reference to the target; empty once the reference was reset.
  AutoRef<T> _MemberRefToAutoRef() const noexcept {
    return AutoRef<T>::Adopt(static_cast<T*>(_Capture()));
  }
  // The target, for a caller that needs it present: raises the null-reference
  // error when the reference is empty. `ref->Call()` keeps the target alive
  // for the call.
  AutoRef<T> operator->() const { return Get(); }
  AutoRef<T> Get() const {
    AutoRef<T> r = _MemberRefToAutoRef();
    if (!r) RaiseNullReferenceException();
    return r;
  }
};

template <class T, int Priority>
using MemberRefPtr = MemberRef<T, Priority>;

}  // namespace Processor
