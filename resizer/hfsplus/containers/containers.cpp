#include <cstdlib>
#include <new>

#include "resizer/hfsplus/containers/buffered_array.h"
#include "resizer/hfsplus/containers/template_holders.h"

namespace resizer::hfsplus {

void* AllocateZeroed(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  void* storage = ::operator new(bytes, std::nothrow);
  if (storage == nullptr) NewHandler::Handler();
  std::memset(storage, 0, bytes);
  return storage;
}

void FreeStorage(void* storage) noexcept { ::operator delete(storage); }

MemoryBuffer::MemoryBuffer(unsigned short slots, unsigned short bytesPerSlot)
    : size(static_cast<unsigned int>(slots) * bytesPerSlot), itemSize(bytesPerSlot), count(slots) {
  if (size != 0) data = static_cast<unsigned char*>(AllocateZeroed(size));
}

MemoryBuffer::~MemoryBuffer() {
  FreeStorage(data);
  data = nullptr;
}

unsigned char* MemoryBuffer::operator[](unsigned short i) const {
  if (i >= count) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
  return data + static_cast<std::size_t>(i) * itemSize;
}

}  // namespace resizer::hfsplus

KESTROM_HFSPLUS_DATA_POOL(, unsigned char, ::resizer::hfsplus::ArrayAndItemIndexPair<unsigned char, unsigned char>);
KESTROM_HFSPLUS_DATA_POOL(, unsigned short, ::resizer::hfsplus::ArrayAndItemIndexPair<unsigned short, unsigned short>);
KESTROM_HFSPLUS_DATA_POOL(, unsigned int, ::resizer::hfsplus::ArrayAndItemIndexPair<unsigned int, unsigned int>);
