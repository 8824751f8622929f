#pragma once

// The write buffer budget of the callers that hold blocks of their own
// while they hash them (the clone's hashing writer): the pipeline kit's
// marked budget (common/pipeline/marked_budget.h) over blocks of the file
// road's kind, each block and its storage in one allocation.

#include <cstdint>
#include <memory>

#include "archive/writer.h"
#include "common/pipeline/marked_budget.h"
#include "common/pipeline/write_memory.h"

namespace Archive {

using Common::BudgetCapacity;
using Common::CalculateMaxMemory;
using Common::kBudgetDefaultBlock;
using Common::kMediumBlockCapacity;
using Common::kSmallBlockCapacity;

class BufferUsurerImpl : public BufferUsurer {
 public:
  class BufferUsurerData;

  explicit BufferUsurerImpl(std::uint32_t limit) : m_budget(limit) {}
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
  void SetHightPriorityChunk(void* owner) override { m_budget.SetHighPriority(owner); }
  void FreeMemory(raw_data* data) override;

  static std::uint32_t LowMarkOf(std::uint32_t limit) { return Common::BudgetLowMarkOf(limit); }
  static std::uint32_t HighMarkOf(std::uint32_t limit) { return Common::BudgetHighMarkOf(limit); }
  std::uint32_t GetLowMark() const { return m_budget.LowMark(); }
  std::uint32_t GetHighMark() const { return m_budget.HighMark(); }
  std::uint64_t GetUsed() const { return m_budget.Used(); }
  std::size_t CachedSmall() const { return m_budget.CachedSmall(); }
  std::size_t CachedLarge() const { return m_budget.CachedLarge(); }
  unsigned int Waiters() const { return m_budget.Waiters(); }

 private:
  Common::MarkedBudget<raw_data> m_budget;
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
