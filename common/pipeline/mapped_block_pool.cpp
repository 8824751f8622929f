#include "common/pipeline/mapped_block_pool.h"

#include <sys/mman.h>

#include <new>

namespace Common {

std::shared_ptr<MappedBlockPool> MappedBlockPool::Create(std::uint64_t keepBytes) {
  return std::shared_ptr<MappedBlockPool>(new MappedBlockPool(keepBytes));
}

MappedBlockPool::~MappedBlockPool() {
  for (unsigned int index = 0; index < kClasses; ++index)
    for (unsigned char* storage : m_free[index]) ::munmap(storage, ClassBytes(index));
}

unsigned int MappedBlockPool::ClassOf(std::uint64_t size) noexcept {
  const std::uint64_t granules = (size + kGranule - 1) / kGranule;
  return static_cast<unsigned int>(granules - kSmallestClass / kGranule);
}

MappedBlockPool::Storage MappedBlockPool::Take(std::uint64_t size) {
  if (!Serves(size)) return Storage();
  const unsigned int index = ClassOf(size);
  const std::uint64_t bytes = ClassBytes(index);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_free[index].empty()) {
      unsigned char* storage = m_free[index].back();
      m_free[index].pop_back();
      m_kept -= bytes;
      return Storage{storage, index};
    }
  }
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return Storage();
  std::lock_guard<std::mutex> guard(m_lock);
  m_mapped += bytes;
  return Storage{static_cast<unsigned char*>(mapped), index};
}

void MappedBlockPool::Give(Storage storage) noexcept {
  if (!storage.bytes || storage.index >= kClasses) return;
  const std::uint64_t bytes = ClassBytes(storage.index);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_kept + bytes <= m_keep) {
      try {
        m_free[storage.index].push_back(storage.bytes);
        m_kept += bytes;
        return;
      } catch (const std::bad_alloc&) {
        // Not kept: unmapped below.
      }
    }
    m_mapped -= bytes;
  }
  ::munmap(storage.bytes, bytes);
}

std::uint64_t MappedBlockPool::MappedBytes() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_mapped;
}

std::uint64_t MappedBlockPool::KeptBytes() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_kept;
}

}  // namespace Common
