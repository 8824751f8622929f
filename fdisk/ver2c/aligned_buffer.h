#pragma once

// The engine's face of Common::AlignedBuffer for sector I/O: the same owned,
// zero-filled block, copyable, with the engine's errors on failure.

#include "common/aligned_buffer.h"

namespace Fdisk {

class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  AlignedBuffer(const AlignedBuffer& other);
  AlignedBuffer& operator=(const AlignedBuffer& other);
  AlignedBuffer(AlignedBuffer&&) noexcept = default;
  AlignedBuffer& operator=(AlignedBuffer&&) noexcept = default;

  // Replaces the storage by at least `size` bytes whose start is a multiple
  // of `alignment`. A zero or non-power-of-two alignment, or a size that
  // cannot be represented, throws Fdisk::Error 0x100404; exhaustion throws
  // 0x100405. On failure the previous storage is kept.
  void Create(unsigned long size, unsigned int alignment);
  void Swap(AlignedBuffer& other) noexcept { m_block.Swap(other.m_block); }

  unsigned char* GetData() const { return m_block.Data(); }
  unsigned long GetSize() const { return static_cast<unsigned long>(m_block.Size()); }
  unsigned int GetAlignment() const { return static_cast<unsigned int>(m_block.Alignment()); }

 private:
  Common::AlignedBuffer m_block;
};

}  // namespace Fdisk
