#pragma once

namespace Common {

// Adler-32 (zlib's algorithm, start value 1) of a byte range; 1 for no bytes.
unsigned int Adler32(const void* data, unsigned long length);

}  // namespace Common
