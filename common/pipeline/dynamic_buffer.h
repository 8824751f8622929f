#pragma once

// A growable, aligned byte buffer: the output of a codec whose length is not
// known in advance (common/pipeline/compressor.h).

namespace Common {

class DynamicBuffer {
 public:
  // Out of memory (PipelineOutOfMemory) when `size` bytes at `alignment` (a
  // power of two; at least 8 is used) cannot be had.
  DynamicBuffer(unsigned long long size, unsigned long long alignment);
  ~DynamicBuffer();
  DynamicBuffer(const DynamicBuffer&) = delete;
  DynamicBuffer& operator=(const DynamicBuffer&) = delete;

  // Grows to at least `wanted` bytes (max(wanted, 2 × used)), keeping the
  // contents.
  void reserve(unsigned long long used, unsigned long long wanted);

  unsigned char* data() const { return m_data; }
  unsigned long long capacity() const { return m_capacity; }

 private:
  unsigned char* m_data = nullptr;
  unsigned long long m_capacity = 0;
};

}  // namespace Common
