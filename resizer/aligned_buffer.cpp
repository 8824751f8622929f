#include "resizer/aligned_buffer.h"

#include <cstdlib>

#include "resizer/errors.h"

namespace resizer {

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    m_data = other.m_data;
    m_size = other.m_size;
    other.m_data = nullptr;
    other.m_size = 0;
  }
  return *this;
}

void AlignedBuffer::Allocate(std::size_t size, std::size_t alignment) {
  if (alignment < 8) alignment = 8;
  if ((alignment & (alignment - 1)) != 0) ThrowInternal(COMMON_LOCATION, "Internal error: invalid alignment");
  void* p = nullptr;
  if (size > (~std::size_t(0) >> 1) || posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0)
    NewHandler::Handler();
  Release();
  m_data = static_cast<unsigned char*>(p);
  m_size = size;
}

void AlignedBuffer::Release() noexcept {
  std::free(m_data);
  m_data = nullptr;
  m_size = 0;
}

}  // namespace resizer
