#pragma once

// A value of each thread's that does not keep a shared library loaded: a
// thread_local with a destructor registers that destructor with the C
// library, which then keeps the library that holds it loaded until the
// thread ends, so a host's dlclose leaves it in the process. Here each
// thread's value lives on the heap under a pthread key: a thread's end
// frees its own, and the slots' destruction (the library's unloading, or
// the process's exit) frees those of the threads still alive and deletes
// the key, so no thread's end calls into a library that has gone.
//
// Hold one ThreadSlots in static storage (a function-local static) and
// make no call on it once it is destroyed. `ended`, where given, is told of
// a thread's value as that thread ends, before the value goes (not at the
// slots' own destruction), so that whoever points at it can let go.

#include <pthread.h>

#include <mutex>
#include <new>
#include <set>

namespace Common {

template <class T>
class ThreadSlots {
 public:
  explicit ThreadSlots(void (*ended)(T&) = nullptr) : m_ended(ended) {
    m_keyMade = pthread_key_create(&m_key, &ThreadSlots::ThreadEnds) == 0;
  }
  ~ThreadSlots() {
    if (m_keyMade) pthread_key_delete(m_key);
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (Slot* slot : m_all) delete slot;
    m_all.clear();
  }
  ThreadSlots(const ThreadSlots&) = delete;
  ThreadSlots& operator=(const ThreadSlots&) = delete;

  // The calling thread's value, made (value-initialized) on first use; null
  // when the system has no slot or no memory for it.
  T* Own() {
    if (T* value = Existing()) return value;
    if (!m_keyMade) return nullptr;
    Slot* slot = new (std::nothrow) Slot{this, T()};
    if (slot == nullptr) return nullptr;
    try {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_all.insert(slot);
    } catch (const std::bad_alloc&) {
      // Out of memory: the note is lost, not the caller's work.
      delete slot;
      return nullptr;
    }
    if (pthread_setspecific(m_key, slot) != 0) {
      Forget(slot);
      return nullptr;
    }
    return &slot->value;
  }

  // The calling thread's value if it has made one, else null.
  T* Existing() const {
    if (!m_keyMade) return nullptr;
    auto* slot = static_cast<Slot*>(pthread_getspecific(m_key));
    return slot != nullptr ? &slot->value : nullptr;
  }

 private:
  struct Slot {
    ThreadSlots* owner;
    T value;
  };

  static void ThreadEnds(void* slot) {
    auto* own = static_cast<Slot*>(slot);
    if (own->owner->m_ended != nullptr) own->owner->m_ended(own->value);
    own->owner->Forget(own);
  }

  void Forget(Slot* slot) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_all.erase(slot) != 0) delete slot;
  }

  void (*m_ended)(T&);
  pthread_key_t m_key{};
  bool m_keyMade = false;
  std::mutex m_mutex;
  std::set<Slot*> m_all;
};

}  // namespace Common
