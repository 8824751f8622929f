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

SlotBound::Slot SlotBound::Take() {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_free == 0) {
    ++m_waiters;
    m_given.wait(lock, [this] { return m_free != 0; });
    --m_waiters;
  }
  --m_free;
  return Slot(this);
}

SlotBound::Slot SlotBound::TryTake() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_free == 0) return Slot();
  --m_free;
  return Slot(this);
}

void SlotBound::Give() noexcept {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_free;
  }
  m_given.notify_one();
}

unsigned int SlotBound::FreeSlots() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_free;
}

unsigned int SlotBound::Waiters() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_waiters;
}

}  // namespace Common
