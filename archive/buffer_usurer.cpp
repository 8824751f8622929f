#include "archive/buffer_usurer.h"

#include <cstddef>
#include <cstdint>
#include <new>

namespace Archive {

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

BufferUsurerImpl::~BufferUsurerImpl() {
  // The cached blocks uncharge themselves through FreeMemory: they go while
  // this budget still answers it.
  m_budget.Clear();
}

std::unique_ptr<file_backup_raw_data_factory::raw_data> BufferUsurerImpl::Credit(void* owner, unsigned long size) {
  return m_budget.Credit(owner, size,
                         [this](std::uint64_t capacity) { return BufferUsurerData::Make(this, capacity); });
}

void BufferUsurerImpl::Debit(std::unique_ptr<raw_data>& data) {
  if (!data) return;
  auto* block = dynamic_cast<BufferUsurerData*>(data.get());
  if (!block) return;
  if (block->Usurer() != this) {
    if (block->Usurer()) block->Usurer()->Debit(data);
    return;
  }
  m_budget.Keep(data);
}

void BufferUsurerImpl::FreeMemory(raw_data* data) {
  if (data) m_budget.Uncharge(data->capacity);
}

std::unique_ptr<BufferUsurer> CreateBufferUsurer() {
  return std::make_unique<BufferUsurerImpl>(CalculateMaxMemory() >> 2);
}

}  // namespace Archive
