#pragma once

// A byte buffer with its size that remembers the pool its array came from,
// so that the array goes back to that pool when the buffer goes. Block data,
// hashing input and compression results travel in it.

#include <cstddef>

#include "common/auto_ptr_array.h"
#include "common/byte_array_allocator.h"

namespace Archive {

class SizedByteArray {
 public:
  // Without an allocator the array is the buffer's own.
  explicit SizedByteArray(SizedByteArrayAllocator* allocator = nullptr) noexcept
      : m_allocator(allocator) {}
  ~SizedByteArray();
  SizedByteArray(const SizedByteArray&) = delete;
  SizedByteArray& operator=(const SizedByteArray&) = delete;
  SizedByteArray(SizedByteArray&& other) noexcept;
  SizedByteArray& operator=(SizedByteArray&& other) noexcept;

  unsigned char* Data() noexcept { return m_data.get(); }
  const unsigned char* Data() const noexcept { return m_data.get(); }
  std::size_t Size() const noexcept { return m_size; }
  bool Empty() const noexcept { return m_size == 0; }
  // What the allocator handed out; 0 for an array of the buffer's own.
  std::size_t Capacity() const noexcept { return m_capacity; }
  // Room in the array, whoever made it.
  std::size_t Room() const noexcept { return m_room; }
  SizedByteArrayAllocator* Allocator() const noexcept { return m_allocator; }

  // Makes room for `size` bytes, keeping the valid ones; new arrays are
  // rounded up to a multiple of 8 and come from the allocator when there is
  // one. Throws std::bad_alloc when no memory can be had.
  void Reserve(std::size_t size);
  // Reserve, then `size` valid bytes (new ones undefined).
  void Resize(std::size_t size);
  void Append(const void* data, std::size_t size);
  // No valid bytes; the array and its room stay for the next use.
  void Clear() noexcept { m_size = 0; }

 private:
  void Dispose() noexcept;

  SizedByteArrayAllocator* m_allocator = nullptr;
  std::size_t m_capacity = 0;
  std::size_t m_size = 0;
  std::size_t m_room = 0;
  Common::auto_ptr_array<unsigned char> m_data;
};

}  // namespace Archive
