#include "resizer/aligned_buffer.h"

#include "resizer/errors.h"

namespace resizer {

void AlignedBuffer::Allocate(std::size_t size, std::size_t alignment) {
  if (alignment < 8) alignment = 8;
  switch (m_block.Allocate(size, alignment)) {
    case Common::AlignedBuffer::Result::kDone:
      return;
    case Common::AlignedBuffer::Result::kBadAlignment:
      ThrowInternal(COMMON_LOCATION, "Internal error: invalid alignment");
    case Common::AlignedBuffer::Result::kTooLarge:
    case Common::AlignedBuffer::Result::kOutOfMemory:
      break;
  }
  NewHandler::Handler();
}

}  // namespace resizer
