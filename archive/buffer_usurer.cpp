#include "archive/buffer_usurer.h"

#include <array>
#include <cstring>
#include <new>

#include "common/pipeline/job_queue.h"
#include "common/thread.h"

namespace Archive {

std::uint32_t CalculateMaxMemory(unsigned long long totalPhysical) {
  const unsigned long long share = totalPhysical / 20;
  if (share > kMaxMemoryLimit) return kMaxMemoryLimit;
  if (share >= kMinMemoryLimit) return static_cast<std::uint32_t>(share);
  return kMinMemoryLimit;
}

std::uint32_t CalculateMaxMemory() {
  Common::MemoryInfo info;
  Common::GetMemoryInfo(info);
  return CalculateMaxMemory(info.totalPhysical);
}

std::uint64_t BudgetCapacity(std::uint64_t size) {
  if (size <= kSmallBlockCapacity) return kSmallBlockCapacity;
  if (size < kMediumBlockCapacity) return kMediumBlockCapacity;
  return size;
}

// --- BufferUsurerData ---------------------------------------------------------------

namespace buffer_usurer_cpp { namespace {

// The block object's size rounded so that the storage behind it is aligned
// as new[] aligns.
constexpr std::size_t kDataHead =
    (sizeof(BufferUsurerImpl::BufferUsurerData) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
    alignof(std::max_align_t);

} }  // namespace buffer_usurer_cpp

BufferUsurerImpl::BufferUsurerData::BufferUsurerData(BufferUsurer* usurer, unsigned char* storage,
                                                     std::uint64_t bytes) noexcept
    : m_usurer(usurer) {
  buffer.reset(storage);
  capacity = bytes;
}

std::unique_ptr<file_backup_raw_data_factory::raw_data> BufferUsurerImpl::BufferUsurerData::Make(
    BufferUsurer* usurer, std::uint64_t capacity) {
  if (capacity > SIZE_MAX - buffer_usurer_cpp::kDataHead) return nullptr;
  void* memory = ::operator new(buffer_usurer_cpp::kDataHead + static_cast<std::size_t>(capacity), std::nothrow);
  if (!memory) return nullptr;
  unsigned char* storage = static_cast<unsigned char*>(memory) + buffer_usurer_cpp::kDataHead;
  return std::unique_ptr<raw_data>(new (memory) BufferUsurerData(usurer, storage, capacity));
}

BufferUsurerImpl::BufferUsurerData::~BufferUsurerData() {
  // The storage is part of this allocation, not an array of its own.
  (void)buffer.release();
  if (m_usurer) m_usurer->FreeMemory(this);
}

// --- BufferUsurerImpl ---------------------------------------------------------------

std::uint32_t BufferUsurerImpl::LowMarkOf(std::uint32_t limit) {
  if (limit < kBudgetMarkStep) return kBudgetMarkStep;
  const std::uint32_t below = limit - kBudgetMarkStep;
  return below > kBudgetMarkStep ? below : kBudgetMarkStep;
}

std::uint32_t BufferUsurerImpl::HighMarkOf(std::uint32_t limit) {
  const std::uint64_t above = static_cast<std::uint64_t>(limit) + kBudgetMarkStep;
  const std::uint64_t high = above > 2ull * kBudgetMarkStep ? above : 2ull * kBudgetMarkStep;
  return high > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(high);
}

BufferUsurerImpl::BufferUsurerImpl(std::uint32_t limit) : m_low(LowMarkOf(limit)), m_high(HighMarkOf(limit)) {}

BufferUsurerImpl::~BufferUsurerImpl() {
  // Each cached block uncharges itself through FreeMemory, which takes the
  // lock: take them out first.
  std::deque<std::unique_ptr<raw_data>> big, large, small;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    big.swap(m_big);
    large.swap(m_large);
    small.swap(m_small);
  }
}

std::uint64_t BufferUsurerImpl::GetUsed() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_used;
}

std::size_t BufferUsurerImpl::CachedSmall() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_small.size();
}

std::size_t BufferUsurerImpl::CachedLarge() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_large.size() + m_big.size();
}

unsigned int BufferUsurerImpl::Waiters() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_waiters;
}

void BufferUsurerImpl::WakeAllLocked() {
  ++m_wakeGeneration;
  m_wake.notify_all();
}

std::deque<std::unique_ptr<file_backup_raw_data_factory::raw_data>>& BufferUsurerImpl::CacheOf(std::uint64_t capacity) {
  if (capacity <= kSmallBlockCapacity) return m_small;
  return capacity <= kMediumBlockCapacity ? m_large : m_big;
}

std::unique_ptr<file_backup_raw_data_factory::raw_data> BufferUsurerImpl::Reuse(std::uint64_t want) {
  const auto ready = [want](std::unique_ptr<raw_data> block) {
    block->length = want;
    block->offset = 0;
    return block;
  };
  // Every block of the small and of the medium class serves any request
  // of its class; only the larger ones are searched.
  if (want <= kSmallBlockCapacity || (want <= kMediumBlockCapacity && !m_large.empty())) {
    std::deque<std::unique_ptr<raw_data>>& cache = want <= kSmallBlockCapacity ? m_small : m_large;
    if (cache.empty()) return nullptr;
    std::unique_ptr<raw_data> block = std::move(cache.front());
    cache.pop_front();
    return ready(std::move(block));
  }
  for (auto it = m_big.begin(); it != m_big.end(); ++it) {
    if ((*it)->capacity < want) continue;
    std::unique_ptr<raw_data> block = std::move(*it);
    m_big.erase(it);
    return ready(std::move(block));
  }
  return nullptr;
}

bool BufferUsurerImpl::TryToFreeMemory(std::unique_lock<std::mutex>& lock, std::uint64_t need, std::uint64_t mark) {
  // The small class, and the larger ones together, each count what they
  // freed on their own.
  using Cache = std::deque<std::unique_ptr<raw_data>>;
  const std::array<std::array<Cache*, 2>, 2> order =
      need <= kSmallBlockCapacity ? std::array<std::array<Cache*, 2>, 2>{{{&m_big, &m_large}, {&m_small, nullptr}}}
                                  : std::array<std::array<Cache*, 2>, 2>{{{&m_small, nullptr}, {&m_big, &m_large}}};
  for (const std::array<Cache*, 2>& group : order) {
    std::uint64_t freed = 0;
    for (Cache* cache : group) {
      while (cache && !cache->empty()) {
        std::unique_ptr<raw_data> block = std::move(cache->front());
        cache->pop_front();
        freed += block->capacity;
        // Its destructor uncharges it under the lock.
        lock.unlock();
        block.reset();
        lock.lock();
        if (freed >= need) return true;
      }
    }
  }
  return m_used + need <= mark;
}

std::unique_ptr<file_backup_raw_data_factory::raw_data> BufferUsurerImpl::Credit(void* owner, unsigned long size) {
  const std::uint64_t want = size == static_cast<unsigned long>(-1) ? kBudgetDefaultBlock : size;
  std::unique_lock<std::mutex> lock(m_mutex);
  if (std::unique_ptr<raw_data> block = Reuse(want)) return block;

  const std::uint64_t capacity = BudgetCapacity(want);
  for (;;) {
    // Asked anew after each wait: the requester named may have changed.
    const std::uint64_t mark = owner == m_highPriority ? m_high : m_low;
    if (m_used + capacity <= mark) break;
    if (TryToFreeMemory(lock, capacity, mark)) break;
    // Room that cannot appear is not waited for: alone the request is
    // served over its mark.
    if (m_used == 0) break;
    ++m_waiters;
    const std::uint64_t seen = m_wakeGeneration;
    m_wake.wait(lock, [&] { return m_wakeGeneration != seen; });
    --m_waiters;
    if (std::unique_ptr<raw_data> block = Reuse(want)) return block;
  }
  m_used += capacity;
  lock.unlock();
  std::unique_ptr<raw_data> block = BufferUsurerData::Make(this, capacity);
  if (!block) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_used -= capacity;
    WakeAllLocked();
    return nullptr;
  }
  block->length = want;
  block->offset = 0;
  return block;
}

void BufferUsurerImpl::Debit(std::unique_ptr<raw_data>& data) {
  if (!data) return;
  auto* block = dynamic_cast<BufferUsurerData*>(data.get());
  if (!block) return;
  if (block->Usurer() != this) {
    if (block->Usurer()) block->Usurer()->Debit(data);
    return;
  }
  std::lock_guard<std::mutex> guard(m_mutex);
  // Above the low mark the budget shrinks: the caller's freeing of the
  // block uncharges it.
  if (m_used > m_low) return;
  CacheOf(data->capacity).push_back(std::move(data));
  WakeAllLocked();
}

void BufferUsurerImpl::SetHightPriorityChunk(void* owner) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_highPriority = owner;
  WakeAllLocked();
}

void BufferUsurerImpl::FreeMemory(raw_data* data) {
  if (!data) return;
  std::lock_guard<std::mutex> guard(m_mutex);
  m_used -= data->capacity <= m_used ? data->capacity : m_used;
  WakeAllLocked();
}

std::unique_ptr<BufferUsurer> CreateBufferUsurer() {
  return std::make_unique<BufferUsurerImpl>(CalculateMaxMemory() >> 2);
}

}  // namespace Archive
