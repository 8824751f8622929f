#include "common/pipeline/buffer_pool.h"

#include <algorithm>
#include <cstring>

#include "common/pipeline/pipeline_errors.h"

namespace Common {

BufferPool::BufferPool(std::size_t bufferBytes, unsigned int count)
    : m_bytes(std::max<std::size_t>(bufferBytes, 1)), m_count(std::max(count, 1u)) {
  m_made.reserve(m_count);
  m_free.reserve(m_count);
}

BufferPool::~BufferPool() = default;

unsigned char* BufferPool::Take() {
  if (m_stopped) throw m_stopReason;
  if (!m_free.empty()) {
    unsigned char* buffer = m_free.back();
    m_free.pop_back();
    return buffer;
  }
  if (m_made.size() < m_count) {
    // Made under the lock: the count must not be passed by two makers.
    m_made.emplace_back(new unsigned char[kHeadBytes + m_bytes]);
    WriteHead(m_made.back().get(), this);
    return m_made.back().get() + kHeadBytes;
  }
  return nullptr;
}

unsigned char* BufferPool::Acquire() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (unsigned char* buffer = Take()) return buffer;
    m_returned.wait(lock);
  }
}

unsigned char* BufferPool::TryAcquire() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return Take();
}

void BufferPool::WriteHead(unsigned char* block, BufferPool* pool) noexcept {
  std::memset(block, 0, kHeadBytes);
  std::memcpy(block, &pool, sizeof pool);
}

BufferPool* BufferPool::ReadHead(const unsigned char* bytes) noexcept {
  BufferPool* pool = nullptr;
  std::memcpy(&pool, bytes - kHeadBytes, sizeof pool);
  return pool;
}

void BufferPool::Return(unsigned char* buffer) noexcept {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_free.push_back(buffer);
  }
  m_returned.notify_one();
}

void BufferPool::Stop(const Common::Error& reason) noexcept {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped) return;
    m_stopped = true;
    // A stop without a failure of its own still has to end the waits.
    m_stopReason = reason.Failed()
                       ? reason
                       : Common::Error(COMMON_LOCATION, kPipelineInternalError, "Internal error: shutdown in progress");
  }
  m_returned.notify_all();
}

bool BufferPool::IsStopped() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stopped;
}

unsigned int BufferPool::MadeCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<unsigned int>(m_made.size());
}

unsigned int BufferPool::OutCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<unsigned int>(m_made.size() - m_free.size());
}

void StopPools(const Common::Error& reason, BufferPool* first, BufferPool* second) noexcept {
  if (first != nullptr) first->Stop(reason);
  if (second != nullptr) second->Stop(reason);
}

unsigned int PoolCount(std::size_t bufferBytes, unsigned int workers, unsigned int extra,
                       unsigned long long budgetBytes, unsigned int minimum) {
  const unsigned long long wanted = static_cast<unsigned long long>(workers) + extra;
  const unsigned long long fits = budgetBytes / std::max<std::size_t>(bufferBytes, 1);
  const unsigned long long count = std::max<unsigned long long>(std::min(wanted, fits), std::max(minimum, 1u));
  return static_cast<unsigned int>(std::min<unsigned long long>(count, 1u << 16));
}

}  // namespace Common
