#include "archive/sized_byte_array.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace Archive {

SizedByteArray::~SizedByteArray() { Dispose(); }

SizedByteArray::SizedByteArray(SizedByteArray&& other) noexcept
    : m_allocator(other.m_allocator),
      m_capacity(std::exchange(other.m_capacity, 0)),
      m_size(std::exchange(other.m_size, 0)),
      m_room(std::exchange(other.m_room, 0)),
      m_data(std::move(other.m_data)) {}

SizedByteArray& SizedByteArray::operator=(SizedByteArray&& other) noexcept {
  if (this != &other) {
    Dispose();
    m_allocator = other.m_allocator;
    m_capacity = std::exchange(other.m_capacity, 0);
    m_size = std::exchange(other.m_size, 0);
    m_room = std::exchange(other.m_room, 0);
    m_data = std::move(other.m_data);
  }
  return *this;
}

void SizedByteArray::Dispose() noexcept {
  if (m_allocator && m_data && m_capacity != 0) {
    m_allocator->Release(std::move(m_data), static_cast<unsigned long>(m_capacity));
  }
  m_data.reset();
  m_capacity = 0;
  m_room = 0;
  m_size = 0;
}

void SizedByteArray::Reserve(std::size_t size) {
  if (size <= m_room) return;
  if (size > std::numeric_limits<std::size_t>::max() - 7) throw std::bad_alloc();
  std::size_t want = (size + 7) & ~static_cast<std::size_t>(7);
  if (m_allocator && m_data && m_capacity != 0) {
    unsigned long granted = static_cast<unsigned long>(want);
    if (m_allocator->Extend(m_data, static_cast<unsigned long>(m_capacity), granted)) {
      m_capacity = granted;
      m_room = granted;
      return;
    }
  }
  Common::auto_ptr_array<unsigned char> fresh;
  std::size_t capacity = 0;
  if (m_allocator) {
    unsigned long granted = static_cast<unsigned long>(want);
    fresh = m_allocator->Allocate(granted);
    if (!fresh || granted < want) throw std::bad_alloc();
    capacity = granted;
    want = granted;
  } else {
    fresh.reset(new unsigned char[want]);
  }
  if (m_size) std::memcpy(fresh.get(), m_data.get(), m_size);
  const std::size_t size0 = m_size;
  Dispose();
  m_data = std::move(fresh);
  m_capacity = capacity;
  m_room = want;
  m_size = size0;
}

void SizedByteArray::Resize(std::size_t size) {
  Reserve(size);
  m_size = size;
}

void SizedByteArray::Append(const void* data, std::size_t size) {
  if (size == 0) return;
  if (size > std::numeric_limits<std::size_t>::max() - m_size) throw std::bad_alloc();
  // Content that arrives piece by piece grows the array geometrically, so
  // collecting n bytes copies O(n) of them.
  if (m_size + size > m_room) Reserve(std::max(m_size + size, m_room + m_room / 2));
  std::memcpy(m_data.get() + m_size, data, size);
  m_size += size;
}

}  // namespace Archive
