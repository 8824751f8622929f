#pragma once

// The engine side of creating a dynamic volume from the classic side: a
// serialised create request in, the creation context of the new volume out.

#include <memory>

#include "common/error.h"
#include "fdisk/ver2c/named_vars.h"

namespace Fdisk {
class Computer;
class Volume;


namespace Old {

// Deserialises the request (`length` bytes; a damaged block answers
// 0x100404), lets the couple computer's dynamic-disk driver create the volume
// and hands out the creation context of the new volume (array storage, owned
// by the caller). Without a dynamic-disk driver: 0x101C0A.
Common::Error DirectCreatePartition(Computer* couple, const void* request, unsigned int length, void** context,
                                    unsigned int& contextLength);

}  // namespace Old

}  // namespace Fdisk
