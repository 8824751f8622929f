#include "fdisk/ver2c/aligned_buffer.h"

#include <cstring>
#include <limits>

#include "fdisk/ver2c/fdisk_error.h"

namespace Fdisk {

AlignedBuffer::AlignedBuffer(const AlignedBuffer& other) {
  if (!other.m_block) return;
  Create(other.GetSize(), other.GetAlignment());
  std::memcpy(GetData(), other.GetData(), other.GetSize());
}

AlignedBuffer& AlignedBuffer::operator=(const AlignedBuffer& other) {
  if (this != &other) {
    AlignedBuffer copy(other);
    Swap(copy);
  }
  return *this;
}

void AlignedBuffer::Create(unsigned long size, unsigned int alignment) {
  // The size limit keeps the old contract: room for the alignment slack of a
  // hand-aligned block must be representable.
  if (alignment == 0 || size > std::numeric_limits<unsigned long>::max() - (alignment - 1))
    throw Error::Make(COMMON_LOCATION, ErrorCode::kInvalidParameter);
  switch (m_block.Allocate(size, alignment)) {
    case Common::AlignedBuffer::Result::kDone:
      return;
    case Common::AlignedBuffer::Result::kBadAlignment:
    case Common::AlignedBuffer::Result::kTooLarge:
      throw Error::Make(COMMON_LOCATION, ErrorCode::kInvalidParameter);
    case Common::AlignedBuffer::Result::kOutOfMemory:
      break;
  }
  throw Error::Make(COMMON_LOCATION, ErrorCode::kOutOfMemory);
}

}  // namespace Fdisk
