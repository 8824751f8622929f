// The slot operations of a group's database: single 128-byte slots of the
// configuration region, read from the primary disk or written to any
// member, through the group's one-sector work buffer.

#include <cstring>

#include "common/endian.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/database_scan.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {
namespace database_io_cpp { namespace {

constexpr unsigned int kSlotsPerSector = kLdmSectorSize / kLdmVblkSize;

Common::Error Fail(unsigned int code) { return MakeError(COMMON_LOCATION, code); }

// The disk's validated configuration region holds the slot: a header image
// from another member may count more slots than this disk has.
bool InsideRegion(const LdmDisk* disk, unsigned int slot) {
  return disk != nullptr && slot / kSlotsPerSector < disk->configSize;
}

} }  // namespace database_io_cpp

unsigned int LdmDgAccess::GetSlotCount() const { return Common::LoadBE32(databaseHeader + 4); }

Common::Error LdmDgAccess::ReadDatabaseHeader() {
  if (primaryDisk == nullptr || primaryDisk->configSize == 0) return database_io_cpp::Fail(ErrorCode::kLdmDbCorrupted);
  if (primaryDisk->Read(primaryDisk->configStart, databaseHeader, 1).Failed()) return database_io_cpp::Fail(ErrorCode::kLdmDiskIo);
  return Common::Error();
}

Common::Error LdmDgAccess::ReadVblk(unsigned int slot, void* out) {
  if (slot < kLdmFirstVblk || slot >= GetSlotCount()) return database_io_cpp::Fail(ErrorCode::kLdmInvalidVblkIndex);
  if (!database_io_cpp::InsideRegion(primaryDisk, slot)) return database_io_cpp::Fail(ErrorCode::kLdmInvalidVblkIndex);
  unsigned char* sector = GetDiskSectorBuffer();
  if (primaryDisk->Read(primaryDisk->configStart + slot / database_io_cpp::kSlotsPerSector, sector, 1).Failed())
    return database_io_cpp::Fail(ErrorCode::kLdmDiskIo);
  std::memcpy(out, sector + (slot % database_io_cpp::kSlotsPerSector) * kLdmVblkSize, kLdmVblkSize);
  return Common::Error();
}

Common::Error LdmDgAccess::WriteVblk(unsigned int slot, const void* in, LdmDisk* disk) {
  if (slot < kLdmFirstVblk) {
    LdmLogFast("WriteVBLK: Invalid VBLK index (less 4)");
    return database_io_cpp::Fail(ErrorCode::kLdmInvalidVblkIndex);
  }
  if (slot >= GetSlotCount() || !database_io_cpp::InsideRegion(disk, slot)) {
    LdmLogFast("WriteVBLK: Invalid VBLK index (out of range)");
    return database_io_cpp::Fail(ErrorCode::kLdmInvalidVblkIndex);
  }
  unsigned char* sector = GetDiskSectorBuffer();
  const unsigned long long at = disk->configStart + slot / database_io_cpp::kSlotsPerSector;
  if (disk->Read(at, sector, 1).Failed()) {
    LdmLogFast("WriteVBLK: Error read VBLK");
    return database_io_cpp::Fail(ErrorCode::kLdmDiskIo);
  }
  std::memcpy(sector + (slot % database_io_cpp::kSlotsPerSector) * kLdmVblkSize, in, kLdmVblkSize);
  if (disk->Write(at, sector, 1).Failed()) {
    LdmLogFast("WriteVBLK: Error write VBLK");
    return database_io_cpp::Fail(ErrorCode::kLdmDiskIo);
  }
  return Common::Error();
}

int LdmDgAccess::FindVblk(unsigned int record, unsigned short fragment) {
  unsigned char slot[kLdmVblkSize] = {};
  unsigned int count = GetSlotCount();
  // A header image not checked against this disk must not drive billions
  // of failing reads.
  if (primaryDisk == nullptr) return -1;
  if (count / database_io_cpp::kSlotsPerSector > primaryDisk->configSize)
    count = static_cast<unsigned int>(primaryDisk->configSize * database_io_cpp::kSlotsPerSector);
  for (unsigned int i = kLdmFirstVblk; i < count; ++i) {
    if (ReadVblk(i, slot).Failed()) {
      LdmLog(ErrorCode::kLdmDiskIo, "I/O error read VBLK");
      continue;
    }
    if (Common::LoadBE16(slot + 0x0E) != 0 && Common::LoadBE32(slot + 0x08) == record &&
        Common::LoadBE16(slot + 0x0C) == fragment)
      return static_cast<int>(i);
  }
  return -1;
}

}  // namespace Fdisk
