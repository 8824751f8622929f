#include "common/adler32.h"

#include <zlib.h>

namespace Common {

unsigned int Adler32(const void* data, unsigned long length) {
  if (length == 0) return 1;
  return static_cast<unsigned int>(
      adler32_z(1, static_cast<const Bytef*>(data), static_cast<z_size_t>(length)));
}

}  // namespace Common
