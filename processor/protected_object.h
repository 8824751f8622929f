#pragma once

// Processor::ProtectedObject: gives the derived object its own (recursive)
// mutex.

#include "common/sync.h"

namespace Processor {

class ProtectedObject {
 public:
  ProtectedObject() = default;
  ProtectedObject(const ProtectedObject&) = delete;
  ProtectedObject& operator=(const ProtectedObject&) = delete;

  void Lock() const { m_lock.Lock(); }
  void Unlock() const { m_lock.Unlock(); }
  Mutex& GetLock() const noexcept { return m_lock; }

 protected:
  ~ProtectedObject() = default;

 private:
  mutable Mutex m_lock;
};

// Scope guard over a ProtectedObject.
using ProtectedLock = Common::ScopedLock<const ProtectedObject>;

}  // namespace Processor
