#include "common/aligned_buffer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace Common {

AlignedBuffer::Result AlignedBuffer::Allocate(std::size_t size, std::size_t alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return Result::kBadAlignment;
  // Half the address space is more than any allocator gives; refusing it
  // here keeps size arithmetic of callers from wrapping.
  if (size > (~std::size_t(0) >> 1)) return Result::kTooLarge;
  const std::size_t effective = alignment < sizeof(void*) ? sizeof(void*) : alignment;
  void* p = nullptr;
  if (posix_memalign(&p, effective, size == 0 ? 1 : size) != 0) return Result::kOutOfMemory;
  std::memset(p, 0, size == 0 ? 1 : size);
  Release();
  m_data = static_cast<unsigned char*>(p);
  m_size = size;
  m_alignment = alignment;
  return Result::kDone;
}

void AlignedBuffer::Release() noexcept {
  std::free(m_data);
  m_data = nullptr;
  m_size = 0;
  m_alignment = 0;
}

void AlignedBuffer::Swap(AlignedBuffer& other) noexcept {
  std::swap(m_data, other.m_data);
  std::swap(m_size, other.m_size);
  std::swap(m_alignment, other.m_alignment);
}

}  // namespace Common
