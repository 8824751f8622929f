#pragma once

// A byte budget of blocks for callers that hold blocks of their own while
// they hash them (the clone's hashing writer), and the write memory limit
// that sizes the asynchronous writer's stage (async_writer.h). A budget
// charges the capacity of every block it makes until the block is
// destroyed, keeps blocks given back for reuse while it is at or below its
// low mark, and makes a requester wait while a new block would take it
// above its mark: the high one for the requester named high priority
// (nobody at first, so a request of no owner: CreateRawData, what the
// hashing writer asks), the low one for any other. A request that cannot
// fit under its mark even with nothing else charged is served as soon as
// nothing else is charged, over the mark: waiting longer could only wait
// for room that never appears.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "archive/writer.h"

namespace Archive {

// Blocks of at most this many bytes share the small class, whose blocks all
// have this capacity.
constexpr std::uint32_t kSmallBlockCapacity = 128;
// Every request above the small class and below this gets a block of this
// capacity, so such blocks serve one another's requests.
constexpr std::uint32_t kMediumBlockCapacity = 65536;
// The distance of the marks from the limit, and the least low mark.
constexpr std::uint32_t kBudgetMarkStep = 525312;
// What a request of the default size (all ones) gets.
constexpr std::uint32_t kBudgetDefaultBlock = 65536;

// The least and the most memory limit, and the share of physical memory.
// The most is what the writer's output may hold while it waits for the stream before
// (a long file still being compressed) and the readers fill the streams
// after it: at 50 MiB the readers of a full backup of /usr/share and
// /usr/lib (6.1 GB) waited for it in a third of the run, and 100 MiB took
// 5-6% less time for about 70 MB more peak memory (150 MiB no less);
// a backup of a million small files holds far less, and kept its peak.
// 64 MiB keeps the whole backup within 256 MiB where long files of data
// that does not compress fill both sides at once: a tree of 560 MB with
// two 600 MiB files of random bytes peaked at 219-225 MiB against
// 244-277 MiB at 100 MiB.
constexpr std::uint32_t kMaxMemoryLimit = 67108864;
constexpr std::uint32_t kMinMemoryLimit = 8404992;

// The memory limit of a writer's budget on a machine with `totalPhysical`
// bytes of memory: a twentieth of it, within the least and the most limit.
std::uint32_t CalculateMaxMemory(unsigned long long totalPhysical);
// The same for this machine, asked anew at each call.
std::uint32_t CalculateMaxMemory();

// The capacity a block of `size` requested bytes is charged.
std::uint64_t BudgetCapacity(std::uint64_t size);

class BufferUsurerImpl : public BufferUsurer {
 public:
  class BufferUsurerData;

  explicit BufferUsurerImpl(std::uint32_t limit);
  // Frees the cached blocks; every other block must be gone already.
  ~BufferUsurerImpl() override;
  BufferUsurerImpl(const BufferUsurerImpl&) = delete;
  BufferUsurerImpl& operator=(const BufferUsurerImpl&) = delete;

  // A block of `size` bytes (kBudgetDefaultBlock for the all-ones size),
  // offset 0; waits while the budget has no room for it. Null only when
  // the memory itself cannot be had.
  std::unique_ptr<raw_data> Credit(void* owner, unsigned long size) override;
  // Caches a block of this budget while at or below the low mark (the
  // handle is emptied), or leaves it in the handle to be freed. A block of
  // another budget goes to that budget; a block of no budget stays in the
  // handle.
  void Debit(std::unique_ptr<raw_data>& data) override;
  void SetHightPriorityChunk(void* owner) override;
  void FreeMemory(raw_data* data) override;

  static std::uint32_t LowMarkOf(std::uint32_t limit);
  static std::uint32_t HighMarkOf(std::uint32_t limit);
  std::uint32_t GetLowMark() const { return m_low; }
  std::uint32_t GetHighMark() const { return m_high; }
  // The capacities of the live blocks of this budget, cached ones included.
  std::uint64_t GetUsed() const;
  // Blocks kept for reuse in the small and the large class.
  std::size_t CachedSmall() const;
  std::size_t CachedLarge() const;
  // Requesters waiting for room at this moment.
  unsigned int Waiters() const;

 private:
  // A cached block for `want` bytes, ready to hand out, or null; the caller
  // holds the lock.
  std::unique_ptr<raw_data> Reuse(std::uint64_t want);
  // Frees cached blocks until `need` bytes were freed from one cache, or
  // answers whether `need` fits with both caches empty; the caller holds the
  // lock, which this releases while blocks are destroyed.
  bool TryToFreeMemory(std::unique_lock<std::mutex>& lock, std::uint64_t need, std::uint64_t mark);
  void WakeAllLocked();

  // Cached blocks by class: above the medium capacity (each its own size,
  // searched), the medium capacity (any serves any request up to it) and
  // the small one, so that the usual request takes the first it finds.
  std::deque<std::unique_ptr<raw_data>> m_big;
  std::deque<std::unique_ptr<raw_data>> m_large;
  std::deque<std::unique_ptr<raw_data>> m_small;
  // Where a given-back block of this capacity is cached.
  std::deque<std::unique_ptr<raw_data>>& CacheOf(std::uint64_t capacity);
  mutable std::mutex m_mutex;
  std::uint32_t m_low;
  std::uint32_t m_high;
  // A waiter sleeps until the generation it saw has moved, so that no
  // wake-up is lost to a waiter that came later.
  std::condition_variable m_wake;
  std::uint64_t m_wakeGeneration = 0;
  std::uint64_t m_used = 0;
  void* m_highPriority = nullptr;
  unsigned int m_waiters = 0;
};

// A block and its storage in one allocation; destroying it uncharges it
// from the budget that made it.
class BufferUsurerImpl::BufferUsurerData final : public file_backup_raw_data_factory::raw_data {
 public:
  // Null when the memory cannot be had.
  static std::unique_ptr<raw_data> Make(BufferUsurer* usurer, std::uint64_t capacity);
  ~BufferUsurerData() override;
  static void operator delete(void* object) noexcept { ::operator delete(object); }

  BufferUsurer* Usurer() const noexcept { return m_usurer; }

 private:
  BufferUsurerData(BufferUsurer* usurer, unsigned char* storage, std::uint64_t bytes) noexcept;

  BufferUsurer* m_usurer;
};

// A budget of a quarter of the limit, for callers that hold blocks of their
// own while they hash them.
std::unique_ptr<BufferUsurer> CreateBufferUsurer();

}  // namespace Archive
