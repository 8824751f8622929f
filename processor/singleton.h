#pragma once

// Process-wide singletons of reference-counted objects.
//
//   class Pool : public Processor::Singleton<Pool, false>, ... {
//     friend class Processor::Singleton<Pool, false>;
//     Pool();
//   };
//   Processor::AutoRef<Pool> pool = Pool::GetInstance();
//
// GetInstance() creates the instance under the singleton's static mutex when
// there is none, otherwise adds a reference to it. A reference is only ever
// added to a living instance (increment unless 0), so an instance whose last
// reference is going is never brought back: the caller that meets it lets
// the destruction finish (GCCleanup) and tries again.
//
// Shutdown = true: the instance is also kept by the collector's shutdown list
// and lives until GC::Detach(). Shutdown = false: it dies with its last
// reference and a later GetInstance() builds a new one.

#include "common/sync.h"
#include "processor/gc.h"
#include "processor/refobject.h"
#include "processor/refs.h"

namespace Processor {

template <bool Shutdown>
class SingletonBase {
 protected:
  static void RegisterInstance(const RefObject*) noexcept {}
};

template <>
class SingletonBase<true> {
 protected:
  // The shutdown list takes one reference, released by GC::Detach().
  static void RegisterInstance(const RefObject* instance) noexcept {
    instance->AddRef();
    GC::_RegisterShutdown(instance);
  }
};

template <class T, bool Shutdown>
class SingletonShutdown : public SingletonBase<Shutdown> {};

template <class T, bool Shutdown = true>
class Singleton : public SingletonShutdown<T, Shutdown>, public virtual RefObject {
 public:
  // A reference to the instance; empty only when it cannot be allocated.
  static AutoRef<T> GetInstance() {
    for (;;) {
      {
        Common::ScopedLock<Common::StaticMutex> guard(s_mutex);
        T* instance = s_instance;
        if (!instance) {
          instance = new T();
          AutoRef<T> result(instance);
          if (instance) {
            s_instance = instance;
            SingletonShutdown<T, Shutdown>::RegisterInstance(instance);
          }
          return result;
        }
        if (static_cast<const RefObject*>(instance)->TryAddRef())
          return AutoRef<T>::Adopt(instance);
      }
      // Dying: its DeleteRefObject needs the mutex to clear the slot.
      GCCleanup();
    }
  }

  // The instance when one is alive, without creating it.
  static AutoRef<T> GetExistingInstance() {
    Common::ScopedLock<Common::StaticMutex> guard(s_mutex);
    T* instance = s_instance;
    if (instance && static_cast<const RefObject*>(instance)->TryAddRef())
      return AutoRef<T>::Adopt(instance);
    return AutoRef<T>();
  }

 protected:
  Singleton() noexcept = default;
  ~Singleton() override = default;

  void DeleteRefObject() const noexcept override {
    s_mutex.Lock();
    const bool dead = GetRefCount() == 0;
    if (dead && s_instance == static_cast<const T*>(this)) s_instance = nullptr;
    s_mutex.Unlock();
    if (dead) delete this;
  }

 private:
  static inline Common::StaticMutex s_mutex;
  static inline T* s_instance = nullptr;
};

}  // namespace Processor
