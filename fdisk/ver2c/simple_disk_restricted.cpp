#include "fdisk/ver2c/simple_disk_restricted.h"

#include "fdisk/ver2c/fdisk_error.h"

namespace Fdisk {

SimpleDiskRestricted::SimpleDiskRestricted(SimpleDisk* disk, IOMode::Type mode)
    : m_disk(disk), m_mode(mode) {
  m_maxLocus.sector = 63;
  m_maxLocus.head = 15;
  m_maxLocus.cylinder = 0;
  if (m_disk) {
    m_sectorSize = m_disk->GetSectorSize();
    m_maxAbsSector = m_disk->GetMaxAbsSector();
    m_maxLocus = m_disk->GetMaxLocus();
  }
}

Common::Error SimpleDiskRestricted::IoOp(DiskOp op, unsigned long long start, void* buffer,
                                         unsigned long long count) {
  switch (m_mode) {
    case IOMode::Offline:
      return MakeError(COMMON_LOCATION, ErrorCode::kSimpleDiskOffline);
    case IOMode::Normal:
    case IOMode::Degraded:
      if (!m_disk) throw Error::Make(COMMON_LOCATION, ErrorCode::kNoDisk);
      return m_disk->IoOp(op, start, buffer, count);
  }
  return MakeError(COMMON_LOCATION, ErrorCode::kNotImplemented);
}

}  // namespace Fdisk
