#include "fdisk/ver2c/contiguous_disk.h"

#include "common/int_math.h"
#include "fdisk/ver2c/fdisk_error.h"

namespace Fdisk {

ContiguousDisk::ContiguousDisk(SimpleDisk* parent, unsigned long long start, unsigned long long length)
    : m_parent(parent), m_start(start), m_length(length) {
  m_sectorSize = parent->GetSectorSize();
  m_maxLocus = parent->GetMaxLocus();
  m_maxAbsSector = length - 1;
}

Common::Error ContiguousDisk::IoOp(DiskOp op, unsigned long long sector, void* buffer,
                                   unsigned long long count) {
  if (!Common::RangeInside(sector, count, m_length))
    return MakeError(COMMON_LOCATION, ErrorCode::kIoOpOverrun);
  return m_parent->IoOp(op, m_start + sector, buffer, count);
}

}  // namespace Fdisk
