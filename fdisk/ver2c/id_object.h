#pragma once

// Identified objects (process-wide ids in creation order), property objects
// (a bag of named variables) and the engine's shared-ownership pointer.

#include <atomic>
#include <new>
#include <typeinfo>

#include "fdisk/ver2c/named_vars.h"

namespace Fdisk {

// The next id: 1 first, then in creation order. The engine is used from one
// thread at a time, so the counter is plain.
unsigned int GenerateLuid();

class IdObject {
 public:
  IdObject() : m_id(GenerateLuid()) {}
  explicit IdObject(unsigned int id) : m_id(id) {}
  IdObject(const IdObject&) = default;
  IdObject& operator=(const IdObject&) = default;
  virtual ~IdObject() = default;

  bool operator==(const IdObject& other) const { return m_id == other.m_id; }
  unsigned int GetID() const { return m_id; }
  void SetId(unsigned int id) { m_id = id; }

 private:
  unsigned int m_id;
};

class PropertyObject {
 public:
  PropertyObject() = default;
  PropertyObject(const PropertyObject&) = default;
  PropertyObject& operator=(const PropertyObject&) = default;
  virtual ~PropertyObject() = default;

  NamedVars::VarContainer& GetProperties() { return m_properties; }
  const NamedVars::VarContainer& GetProperties() const { return m_properties; }

 private:
  NamedVars::VarContainer m_properties;
};

namespace Detail {

class SpCountedBase {
 public:
  SpCountedBase() = default;
  SpCountedBase(const SpCountedBase&) = delete;
  SpCountedBase& operator=(const SpCountedBase&) = delete;
  virtual ~SpCountedBase() = default;

  virtual void Dispose() noexcept = 0;
  virtual void Destroy() noexcept { delete this; }
  virtual void* GetDeleter(const std::type_info&) { return nullptr; }

  void AddRef() noexcept { m_useCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (m_useCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      Dispose();
      if (m_weakCount.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
    }
  }
  long long UseCount() const noexcept { return m_useCount.load(std::memory_order_acquire); }

 private:
  std::atomic<long long> m_useCount{1};
  std::atomic<long long> m_weakCount{1};
};

template <class T>
class SpCountedImplP : public SpCountedBase {
 public:
  explicit SpCountedImplP(T* object) : m_object(object) {}
  void Dispose() noexcept override { delete m_object; }

 private:
  T* m_object;
};

class SharedCount {
 public:
  explicit SharedCount(SpCountedBase* block) : m_block(block) {}
  SpCountedBase* Get() const { return m_block; }

 private:
  SpCountedBase* m_block;
};

// Hook after construction for classes that want their own count block; no
// class uses it.
inline void SpEnableSharedFromThis(const SharedCount&, ...) {}

}  // namespace Detail

struct Nolockable {};

template <class T, class LockPolicy = Nolockable>
class WiseObject {
 public:
  // The count block deletes the object through the type it was made from.
  template <class Y>
  explicit WiseObject(Y* object) : m_object(object), m_count(MakeCount(object)) {
    Detail::SpEnableSharedFromThis(Detail::SharedCount(m_count), object);
  }
  WiseObject(const WiseObject& other) noexcept : m_object(other.m_object), m_count(other.m_count) {
    m_count->AddRef();
  }
  WiseObject& operator=(const WiseObject& other) noexcept {
    m_object = other.m_object;
    if (m_count != other.m_count) {
      other.m_count->AddRef();
      m_count->Release();
      m_count = other.m_count;
    }
    return *this;
  }
  ~WiseObject() { m_count->Release(); }

  T* Get() const { return m_object; }
  long long UseCount() const { return m_count->UseCount(); }

 private:
  // Without a count block the object is deleted at once, so nothing leaks.
  template <class Y>
  static Detail::SpCountedBase* MakeCount(Y* object) {
    Detail::SpCountedBase* count = new (std::nothrow) Detail::SpCountedImplP<Y>(object);
    if (!count) {
      delete object;
      throw Error::Make(COMMON_LOCATION, ErrorCode::kOutOfMemory);
    }
    return count;
  }

  T* m_object;
  Detail::SpCountedBase* m_count;
};

}  // namespace Fdisk
