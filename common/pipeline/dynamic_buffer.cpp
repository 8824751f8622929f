#include "common/pipeline/dynamic_buffer.h"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "common/pipeline/pipeline_errors.h"

namespace Common {

DynamicBuffer::DynamicBuffer(unsigned long long size, unsigned long long alignment) {
  std::size_t align = static_cast<std::size_t>(std::max<unsigned long long>(alignment, 8));
  void* p = nullptr;
  if (size > (~std::size_t(0) >> 1) || (align & (align - 1)) != 0 ||
      posix_memalign(&p, align, static_cast<std::size_t>(size == 0 ? 1 : size)) != 0)
    throw PipelineOutOfMemory(COMMON_LOCATION);
  m_data = static_cast<unsigned char*>(p);
  m_capacity = malloc_usable_size(p);
}

DynamicBuffer::~DynamicBuffer() { std::free(m_data); }

void DynamicBuffer::reserve(unsigned long long used, unsigned long long wanted) {
  if (m_capacity >= wanted) return;
  const unsigned long long size = std::max(wanted, used > ~0ull / 2 ? ~0ull : 2 * used);
  if (size > (~std::size_t(0) >> 1)) throw PipelineOutOfMemory(COMMON_LOCATION);
  void* p = std::realloc(m_data, static_cast<std::size_t>(size));
  if (p == nullptr) throw PipelineOutOfMemory(COMMON_LOCATION);
  m_data = static_cast<unsigned char*>(p);
  m_capacity = malloc_usable_size(p);
}

}  // namespace Common
