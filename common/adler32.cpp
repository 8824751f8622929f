#include "common/adler32.h"

#include <libdeflate.h>

#include <cstddef>

namespace Common {

unsigned int Adler32(const void* data, unsigned long length) {
  if (length == 0) return 1;
  // libdeflate's checksum is zlib's, computed with the processor's vector
  // units: the uncompressed road sums every byte of an image with it.
  return static_cast<unsigned int>(libdeflate_adler32(1, data, static_cast<std::size_t>(length)));
}

}  // namespace Common
