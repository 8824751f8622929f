#pragma once

// The owner of one heap block from an aligned allocation.

#include <cstddef>

namespace resizer {

class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  ~AlignedBuffer() { Release(); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  AlignedBuffer(AlignedBuffer&& other) noexcept : m_data(other.m_data), m_size(other.m_size) {
    other.m_data = nullptr;
    other.m_size = 0;
  }
  AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;

  // Replaces the block by `size` bytes at a multiple of max(`alignment`, 8)
  // (a power of two). Exhaustion throws NotEnoughMemory; the old block is
  // then kept.
  void Allocate(std::size_t size, std::size_t alignment);
  // Frees the block; the pointer becomes null.
  void Release() noexcept;

  unsigned char* Data() const { return m_data; }
  std::size_t Size() const { return m_size; }

 private:
  unsigned char* m_data = nullptr;
  std::size_t m_size = 0;
};

}  // namespace resizer
