#pragma once

// Interfaces, their metaclasses and the query by interface id.
//
// Every interface derives virtually from Processor::Interface (id 0) and
// declares its fixed id, its name and its direct interface bases with
// PROCESSOR_INTERFACE. An object answers _QueryInterface(id) with itself seen
// as the interface of that id (one reference taken) together with that
// interface's metaclass, for the ids of every interface it implements and of
// all their interface bases; any other id gives the empty result.
//
// Implementations list their interfaces once:
//   class Item : public Processor::InterfaceImpl<Item, Processor::BrowserItem,
//                                                Processor::TextInterface> {...};
// or, when the class derives from another implementation, override both
// operations with InterfaceMetaClass<...>::GetInstance() and
// Processor::QueryInterfaces<...>(this, id), falling back to the base class.

#include <atomic>
#include <new>

#include "processor/refobject.h"

namespace Processor {

class Interface;
class MetaClass;

template <class... Ifaces>
struct InterfaceList {};

// Untyped owning result of an interface query: a pointer to the object seen
// as one interface, and that interface's metaclass.
class InterfaceResult {
 public:
  InterfaceResult() noexcept = default;
  // Takes over one reference the caller holds on `object`.
  InterfaceResult(void* object, const MetaClass* meta) noexcept
      : m_ptr(object), m_meta(object ? meta : nullptr) {}
  InterfaceResult(const InterfaceResult& other) noexcept;
  InterfaceResult(InterfaceResult&& other) noexcept : m_ptr(other.m_ptr), m_meta(other.m_meta) {
    other.m_ptr = nullptr;
    other.m_meta = nullptr;
  }
  InterfaceResult& operator=(const InterfaceResult& other) noexcept;
  InterfaceResult& operator=(InterfaceResult&& other) noexcept;
  ~InterfaceResult();

  explicit operator bool() const noexcept { return m_ptr != nullptr; }
  void* Get() const noexcept { return m_ptr; }
  const MetaClass* GetMetaClass() const noexcept { return m_meta; }
  // The object's Processor::Interface view (no reference taken); null when empty.
  Interface* GetInterface() const noexcept;
  // Gives up the reference without releasing it.
  void* Detach() noexcept {
    void* p = m_ptr;
    m_ptr = nullptr;
    m_meta = nullptr;
    return p;
  }
  void Reset() noexcept { *this = InterfaceResult(); }

 private:
  void* m_ptr = nullptr;
  const MetaClass* m_meta = nullptr;
};

// Metadata of one interface: its fixed id and name, and the operations that
// work on an object given as a pointer to that interface.
class MetaClass {
 public:
  MetaClass(const MetaClass&) = delete;
  MetaClass& operator=(const MetaClass&) = delete;

  unsigned long GetId() const noexcept { return m_id; }
  const char* GetName() const noexcept { return m_name; }

  // The object's Processor::Interface view.
  virtual Interface* ToInterfaceUnsafe(void* object) const noexcept = 0;
  virtual void Capture(void* object) const noexcept = 0;
  virtual void Release(void* object) const noexcept = 0;

  // The object seen as the interface `id`; empty when not offered.
  InterfaceResult _QueryInterface(unsigned long id, void* object) const;
  // The same for this metaclass's own interface.
  InterfaceResult _QuerySelfInterface(void* object) const { return _QueryInterface(m_id, object); }

 protected:
  constexpr MetaClass(unsigned long id, const char* name) noexcept : m_id(id), m_name(name) {}
  // Trivial, so that a metaclass can live in static storage with no
  // destruction at all; never deleted through this base.
  ~MetaClass() = default;

 private:
  unsigned long m_id;
  const char* m_name;
};

// The metaclass singleton of interface T, created on first use.
template <class T>
class InterfaceMetaClass final : public MetaClass {
 public:
  static const InterfaceMetaClass* GetInstance() noexcept {
    // Made at compile time and never destroyed: nothing on the heap for an
    // unloaded library to leave behind, and no destructor to run before an
    // object destroyed at exit asks for it.
    static constinit const InterfaceMetaClass instance;
    return &instance;
  }

  Interface* ToInterfaceUnsafe(void* object) const noexcept override {
    return object ? static_cast<Interface*>(static_cast<T*>(object)) : nullptr;
  }
  void Capture(void* object) const noexcept override {
    if (object) static_cast<T*>(object)->AddRef();
  }
  void Release(void* object) const noexcept override {
    if (object) static_cast<T*>(object)->Release();
  }

 private:
  constexpr InterfaceMetaClass() noexcept : MetaClass(T::InterfaceId, T::InterfaceName) {}
};

#define PROCESSOR_INTERFACE(NAME, ID, ...)                  \
  static constexpr unsigned long InterfaceId = (ID);       \
  static constexpr const char* InterfaceName = NAME;       \
  using InterfaceBases = ::Processor::InterfaceList<__VA_ARGS__>

// Base of every interface (id 0).
class Interface : public virtual RefObject {
 public:
  PROCESSOR_INTERFACE("Processor::Interface", 0x0);

  // The metaclass of the object's main interface.
  virtual const MetaClass* GetInterfaceClass() const = 0;
  // The object seen as the interface `id` with one reference taken, or empty.
  virtual InterfaceResult _QueryInterface(unsigned long id) const = 0;

 protected:
  Interface() noexcept = default;
  ~Interface() override = default;
};

namespace Detail {

template <class I, class Self>
InterfaceResult MakeView(const Self* self) {
  const I* view = self;
  view->AddRef();
  return InterfaceResult(const_cast<I*>(view), InterfaceMetaClass<I>::GetInstance());
}

template <class Self, class I>
bool MatchInterface(const Self* self, unsigned long id, InterfaceResult& out);

template <class Self, class... Bases>
bool MatchBases([[maybe_unused]] const Self* self, [[maybe_unused]] unsigned long id,
                [[maybe_unused]] InterfaceResult& out, InterfaceList<Bases...>) {
  return (MatchInterface<Self, Bases>(self, id, out) || ...);
}

template <class Self, class I>
bool MatchInterface(const Self* self, unsigned long id, InterfaceResult& out) {
  if (id == I::InterfaceId) {
    out = MakeView<I>(self);
    return true;
  }
  return MatchBases(self, id, out, typename I::InterfaceBases{});
}

}  // namespace Detail

// Answers `id` for the interfaces Ifaces... of `self`, their interface bases
// and Processor::Interface; empty for any other id.
template <class... Ifaces, class Self>
InterfaceResult QueryInterfaces(const Self* self, unsigned long id) {
  InterfaceResult out;
  if ((Detail::MatchInterface<Self, Ifaces>(self, id, out) || ...)) return out;
  if (id == Interface::InterfaceId) return Detail::MakeView<Interface>(self);
  return out;
}

// Implements GetInterfaceClass (the metaclass of Main) and _QueryInterface
// (Main, Others... and their bases) for Derived.
template <class Derived, class Main, class... Others>
class InterfaceImpl : public Main, public Others... {
 public:
  const MetaClass* GetInterfaceClass() const override {
    return InterfaceMetaClass<Main>::GetInstance();
  }
  InterfaceResult _QueryInterface(unsigned long id) const override {
    return QueryInterfaces<Main, Others...>(static_cast<const Derived*>(this), id);
  }

 protected:
  InterfaceImpl() = default;
  ~InterfaceImpl() override = default;
};

}  // namespace Processor
