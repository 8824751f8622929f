#include "resizer/backup/chunk_sequencer.h"

#include <algorithm>

#include "resizer/async_controller.h"

namespace resizer {

ChunkSequencer::ChunkSequencer(unsigned int window) : m_window(std::max(window, 1u)) {}

ChunkSequencer::~ChunkSequencer() = default;

unsigned int ChunkSequencer::Admit(AsyncController* inFlight) {
  std::unique_lock<std::mutex> lock(m_admitting);
  if (!m_stopped && m_admitted - m_written >= m_window) {
    lock.unlock();
    if (inFlight != nullptr) inFlight->Drain();
    lock.lock();
    m_freed.wait(lock, [this] { return m_stopped || m_admitted - m_written < m_window; });
  }
  if (m_stopped) throw m_reason;
  return static_cast<unsigned int>(m_admitted++);
}

void ChunkSequencer::Written() {
  {
    std::lock_guard<std::mutex> lock(m_admitting);
    ++m_written;
  }
  m_freed.notify_one();
}

void ChunkSequencer::Stop(const Common::Error& reason) noexcept {
  {
    std::lock_guard<std::mutex> lock(m_admitting);
    if (!m_stopped) {
      m_stopped = true;
      m_reason = reason;
    }
  }
  m_freed.notify_all();
}

}  // namespace resizer
