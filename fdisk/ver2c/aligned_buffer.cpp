#include "fdisk/ver2c/aligned_buffer.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "fdisk/ver2c/fdisk_error.h"

namespace Fdisk {

AlignedBuffer::AlignedBuffer(const AlignedBuffer& other) : ByteBuffer() {
  if (!other.m_storage) return;
  Create(other.m_size, other.m_alignment);
  std::memcpy(m_data, other.m_data, other.m_size);
}

AlignedBuffer& AlignedBuffer::operator=(const AlignedBuffer& other) {
  if (this != &other) {
    AlignedBuffer copy(other);
    Swap(copy);
  }
  return *this;
}

void AlignedBuffer::Create(unsigned long size, unsigned int alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 ||
      size > std::numeric_limits<unsigned long>::max() - (alignment - 1))
    throw Error::Make(COMMON_LOCATION, ErrorCode::kInvalidParameter);
  const unsigned long total = size + alignment - 1;
  unsigned char* storage = new (std::nothrow) unsigned char[total == 0 ? 1 : total];
  if (!storage) throw Error::Make(COMMON_LOCATION, ErrorCode::kOutOfMemory);
  delete[] m_storage;
  m_storage = storage;
  m_alignment = alignment;
  const std::uintptr_t mask = alignment - 1;
  const std::uintptr_t address = (reinterpret_cast<std::uintptr_t>(storage) + mask) & ~mask;
  m_data = storage + (address - reinterpret_cast<std::uintptr_t>(storage));
  m_size = total - static_cast<unsigned long>(m_data - storage);
}

void AlignedBuffer::Swap(AlignedBuffer& other) noexcept {
  std::swap(m_storage, other.m_storage);
  std::swap(m_data, other.m_data);
  std::swap(m_size, other.m_size);
  std::swap(m_alignment, other.m_alignment);
}

}  // namespace Fdisk
