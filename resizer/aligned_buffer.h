#pragma once

// The imaging core's face of Common::AlignedBuffer: the same owned,
// zero-filled block, with the core's errors on failure.

#include <cstddef>

#include "common/aligned_buffer.h"

namespace resizer {

class AlignedBuffer {
 public:
  // Replaces the block by `size` bytes at a multiple of max(`alignment`, 8)
  // (a power of two, else an internal error). Exhaustion throws
  // NotEnoughMemory; the old block is then kept.
  void Allocate(std::size_t size, std::size_t alignment);
  // Frees the block; the pointer becomes null.
  void Release() noexcept { m_block.Release(); }

  unsigned char* Data() const { return m_block.Data(); }
  std::size_t Size() const { return m_block.Size(); }

 private:
  Common::AlignedBuffer m_block;
};

}  // namespace resizer
