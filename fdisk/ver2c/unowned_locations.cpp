#include "fdisk/ver2c/unowned_locations.h"

#include "fdisk/ver2c/aligned_buffer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/sector_size.h"

namespace Fdisk {

Common::Error CheckSectorSize(const SimpleDisk& disk) {
  const unsigned int size = disk.GetSectorSize();
  if (Utility::VerifyDiskSectorSize(size) == 0 || size < kMinSectorSize)
    return MakeError(COMMON_LOCATION, ErrorCode::kBadSectorSize);
  return Common::Error();
}

unsigned int Recognize(SimpleDisk* disk) {
  if (!disk) throw Error::Make(COMMON_LOCATION, ErrorCode::kNoDisk);
  Common::Error error = CheckSectorSize(*disk);
  if (error.Failed()) throw error;
  const unsigned int sectorSize = disk->GetSectorSize();
  AlignedBuffer buffer;
  buffer.Create(sectorSize, sectorSize);
  error = disk->IoOp(DiskOpRead, 0, buffer.GetData(), 1);
  if (error.Failed()) throw error;

  const unsigned char* s = buffer.GetData();
  if (s[510] == 0x55 && s[511] == 0xAA) {
    static const unsigned char kTypes[] = {0x42, 0x44, 0x54, 0x55, 0xEE};
    for (unsigned int entry = 0; entry < 4; ++entry) {
      const unsigned char type = s[446 + 16 * entry + 4];
      for (unsigned int i = 0; i < sizeof(kTypes); ++i)
        if (type == kTypes[i]) return SchemeCode::kDynamic + i;
    }
    return SchemeCode::kNone;
  }
  if (s[0] == 0x45 && s[1] == 0x52) return SchemeCode::kApple;
  return SchemeCode::kNone;
}

RawLocation::RawLocation(unsigned int diskId, SimpleDisk* disk)
    : m_diskId(diskId), m_disk(disk), m_scheme(Recognize(disk)) {}

std::unique_ptr<PSPortion::Location> RawLocation::Clone() const {
  return std::unique_ptr<PSPortion::Location>(new RawLocation(*this));
}

DiskMissing::DiskMissing()
    : m_disk(std::make_unique<SimpleDiskRestricted>(nullptr, SimpleDiskRestricted::IOMode::Offline)) {}

}  // namespace Fdisk
