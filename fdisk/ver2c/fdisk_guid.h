#pragma once

// The 16-byte GUID value the engine stores (partition types, disk groups),
// in on-disk field order. The all-zero GUID means none.

#include "common/guid.h"

namespace Fdisk {
using Guid = Common::GuidTemplate<Common::LittleEndian>;
}  // namespace Fdisk
