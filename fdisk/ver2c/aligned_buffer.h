#pragma once

// Byte buffers for sector I/O: owned raw storage with a data pointer into it,
// and the aligned form whose data pointer is a multiple of its alignment.

#include <cstddef>

namespace Fdisk {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  virtual ~ByteBuffer() { delete[] m_storage; }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  unsigned char* GetData() const { return m_data; }
  unsigned long GetSize() const { return m_size; }

 protected:
  unsigned char* m_storage = nullptr;
  unsigned char* m_data = nullptr;
  unsigned long m_size = 0;
};

class AlignedBuffer : public ByteBuffer {
 public:
  AlignedBuffer() = default;
  AlignedBuffer(const AlignedBuffer& other);
  AlignedBuffer& operator=(const AlignedBuffer& other);
  ~AlignedBuffer() override = default;

  // Replaces the storage by at least `size` bytes whose start is a multiple
  // of `alignment`. A zero or non-power-of-two alignment, or a size that
  // cannot be represented, throws Fdisk::Error 0x100404; exhaustion throws
  // 0x100405. On failure the previous storage is kept.
  void Create(unsigned long size, unsigned int alignment);
  void Swap(AlignedBuffer& other) noexcept;

  unsigned int GetAlignment() const { return m_alignment; }

 private:
  unsigned int m_alignment = 0;
};

}  // namespace Fdisk
