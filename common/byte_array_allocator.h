#pragma once

// Pools of byte arrays for block data, hashing and compression buffers.

#include <memory>

#include "common/auto_ptr_array.h"

namespace Archive {

class SizedByteArrayAllocator {
 public:
  virtual ~SizedByteArrayAllocator() = default;
  // An array of at least `size` bytes; `size` is set to its real capacity.
  virtual Common::auto_ptr_array<unsigned char> Allocate(unsigned long& size) = 0;
  // Takes an array back (`capacity` as Allocate answered it).
  virtual void Release(Common::auto_ptr_array<unsigned char> array, unsigned long capacity) = 0;
  // Grows `array` (of `capacity`, from Allocate) to at least `size` bytes
  // where it can without a copy, its bytes kept: true, `array` then the
  // grown one and `size` its capacity. False leaves both as they were; the
  // caller then takes a new array and copies.
  virtual bool Extend(Common::auto_ptr_array<unsigned char>& array, unsigned long capacity, unsigned long& size) {
    static_cast<void>(array);
    static_cast<void>(capacity);
    static_cast<void>(size);
    return false;
  }

 protected:
  SizedByteArrayAllocator() = default;
  SizedByteArrayAllocator(const SizedByteArrayAllocator&) = delete;
  SizedByteArrayAllocator& operator=(const SizedByteArrayAllocator&) = delete;
};

}  // namespace Archive

namespace StorageServer {

// A thread-safe pool caching released arrays in two classes (capacity up to
// 4,096 bytes, and larger), at most `maxPerClass` arrays each (0: 256). New
// arrays have `size` rounded up to a multiple of 8, at least 4,096 bytes.
std::unique_ptr<Archive::SizedByteArrayAllocator> CreateSizedByteArrayAllocator(
    unsigned long maxPerClass);

}  // namespace StorageServer
