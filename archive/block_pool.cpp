#include "archive/block_pool.h"

#include <sys/mman.h>

#include <new>

namespace Archive {

// A block whose storage goes back to its pool, not to delete[].
class WriterBlockPool::Block final : public file_backup_raw_data_factory::raw_data {
 public:
  Block(std::shared_ptr<WriterBlockPool> pool, unsigned char* storage, unsigned int index,
        std::uint64_t size) noexcept
      : m_pool(std::move(pool)), m_index(index) {
    buffer.reset(storage);
    length = size;
    capacity = size;
  }
  ~Block() override { m_pool->Give(buffer.release(), m_index); }

 private:
  std::shared_ptr<WriterBlockPool> m_pool;
  unsigned int m_index;
};

std::shared_ptr<WriterBlockPool> WriterBlockPool::Create(std::uint64_t keepBytes) {
  return std::shared_ptr<WriterBlockPool>(new WriterBlockPool(keepBytes));
}

WriterBlockPool::~WriterBlockPool() {
  for (unsigned int index = 0; index < kClasses; ++index)
    for (unsigned char* storage : m_free[index]) ::munmap(storage, ClassBytes(index));
}

unsigned int WriterBlockPool::ClassOf(std::uint64_t size) noexcept {
  const std::uint64_t granules = (size + kGranule - 1) / kGranule;
  return static_cast<unsigned int>(granules - kSmallestClass / kGranule);
}

std::unique_ptr<file_backup_raw_data_factory::raw_data> WriterBlockPool::Take(std::uint64_t size) {
  if (!Serves(size)) return nullptr;
  const unsigned int index = ClassOf(size);
  const std::uint64_t bytes = ClassBytes(index);
  unsigned char* storage = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_free[index].empty()) {
      storage = m_free[index].back();
      m_free[index].pop_back();
      m_kept -= bytes;
    }
  }
  if (!storage) {
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    storage = static_cast<unsigned char*>(mapped);
    std::lock_guard<std::mutex> guard(m_lock);
    m_mapped += bytes;
  }
  std::unique_ptr<raw_data> block(new (std::nothrow) Block(shared_from_this(), storage, index, size));
  if (!block) Give(storage, index);
  return block;
}

void WriterBlockPool::Give(unsigned char* storage, unsigned int index) noexcept {
  if (!storage) return;
  const std::uint64_t bytes = ClassBytes(index);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_kept + bytes <= m_keep) {
      try {
        m_free[index].push_back(storage);
        m_kept += bytes;
        return;
      } catch (const std::bad_alloc&) {
        // Not kept: unmapped below.
      }
    }
    m_mapped -= bytes;
  }
  ::munmap(storage, bytes);
}

std::uint64_t WriterBlockPool::MappedBytes() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_mapped;
}

std::uint64_t WriterBlockPool::KeptBytes() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_kept;
}

}  // namespace Archive
