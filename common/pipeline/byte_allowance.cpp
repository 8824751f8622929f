#include "common/pipeline/byte_allowance.h"

namespace Common {

bool ByteAllowance::TryTake(std::size_t more) noexcept {
  const std::size_t limit = Limit();
  std::size_t now = m_held.load(std::memory_order_relaxed);
  do {
    if (now > limit || more > limit - now) return false;
  } while (!m_held.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
  Raise(now + more);
  return true;
}

void ByteAllowance::Add(std::size_t more) noexcept {
  Raise(m_held.fetch_add(more, std::memory_order_relaxed) + more);
}

void ByteAllowance::Raise(std::size_t now) noexcept {
  std::size_t peak = m_peak.load(std::memory_order_relaxed);
  while (now > peak && !m_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace Common
