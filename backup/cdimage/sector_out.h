#pragma once

// Whole sectors out of the image builder: a write that transfers less than
// a sector while the output holds no error is a full medium (0x40004).

#include <cstddef>

#include "common/md5.h"
#include "file/file.h"

namespace CdImage {

constexpr std::size_t kSectorSize = 2048;

// False once `out` holds an error.
bool WriteSector(o_file* out, const unsigned char* sector);
// The same, and the sector goes into the image digest when written.
bool WriteSector(o_file* out, const unsigned char* sector, MD5Context& digest);

}  // namespace CdImage
