#include "common/pipeline/slot_bound.h"

namespace Common {

SlotBound::Slot& SlotBound::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    m_bound = other.m_bound;
    other.m_bound = nullptr;
  }
  return *this;
}

void SlotBound::Slot::Release() noexcept {
  if (!m_bound) return;
  m_bound->Give();
  m_bound = nullptr;
}

bool SlotBound::TakeFree() noexcept {
  unsigned int free = m_free.load();
  while (free != 0)
    if (m_free.compare_exchange_weak(free, free - 1)) return true;
  return false;
}

SlotBound::Slot SlotBound::Take() {
  if (TakeFree()) return Slot(this);
  std::unique_lock<std::mutex> lock(m_lock);
  // Counted before the count is read again: a Give either sees this taker
  // and wakes it under the lock, or gave its slot before the read below.
  ++m_waiters;
  m_given.wait(lock, [this] { return TakeFree(); });
  --m_waiters;
  return Slot(this);
}

SlotBound::Slot SlotBound::TryTake() {
  if (!TakeFree()) return Slot();
  return Slot(this);
}

void SlotBound::Give() noexcept {
  ++m_free;
  if (m_waiters.load() == 0) return;
  // Taken and let go so that a taker between its count and its sleep is
  // asleep before the wake-up.
  { const std::lock_guard<std::mutex> guard(m_lock); }
  m_given.notify_one();
}

unsigned int SlotBound::FreeSlots() const { return m_free.load(); }

unsigned int SlotBound::Waiters() const { return m_waiters.load(); }

}  // namespace Common
