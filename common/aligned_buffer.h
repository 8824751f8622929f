#pragma once

// One heap block whose start is a multiple of a chosen power of two, as
// sector I/O with direct transfers wants it. The block is owned, movable, and
// zero-filled when allocated, so no byte of it is ever written out unset.

#include <cstddef>
#include <span>

namespace Common {

class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  ~AlignedBuffer() { Release(); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  AlignedBuffer(AlignedBuffer&& other) noexcept { Swap(other); }
  AlignedBuffer& operator=(AlignedBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      Swap(other);
    }
    return *this;
  }

  // What Allocate answers.
  enum class Result { kDone, kBadAlignment, kTooLarge, kOutOfMemory };

  // Replaces the block by `size` zero bytes starting at a multiple of
  // `alignment` (a power of two; values below the pointer size are raised
  // to it). On failure the previous block is kept.
  [[nodiscard]] Result Allocate(std::size_t size, std::size_t alignment);
  // Frees the block; the pointer becomes null and the size 0.
  void Release() noexcept;
  void Swap(AlignedBuffer& other) noexcept;

  unsigned char* Data() const { return m_data; }
  std::size_t Size() const { return m_size; }
  // The alignment asked for at the last successful Allocate.
  std::size_t Alignment() const { return m_alignment; }
  std::span<unsigned char> Span() const { return {m_data, m_size}; }
  explicit operator bool() const { return m_data != nullptr; }

 private:
  unsigned char* m_data = nullptr;
  std::size_t m_size = 0;
  std::size_t m_alignment = 0;
};

}  // namespace Common
