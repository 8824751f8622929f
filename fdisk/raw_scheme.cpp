#include "fdisk/raw_scheme.h"

#include <cstring>

#include "common/endian.h"
#include "common/fs_formats/fat_format.h"
#include "fdisk/ver2c/mbr/mbr_format.h"
#include "fdisk/stddisk.h"

namespace raw_scheme_cpp { namespace {

IsRawPSCallBackFn g_isRaw = nullptr;
DestroyRawPSCallBackFn g_destroyRaw = nullptr;
GetFat16TypeCallBackFn g_fat16Type = nullptr;

} }  // namespace raw_scheme_cpp

void SetIsRawPSCallBack(IsRawPSCallBackFn f) { raw_scheme_cpp::g_isRaw = f; }
void SetDestroyRawPSCallBack(DestroyRawPSCallBackFn f) { raw_scheme_cpp::g_destroyRaw = f; }

bool CallIsRawPSCallBack(Fdisk::SimpleDisk* disk) { return raw_scheme_cpp::g_isRaw && raw_scheme_cpp::g_isRaw(disk) != 0; }

Common::Error CallDestroyRawPSCallBack(Fdisk::SimpleDisk* disk) {
  return raw_scheme_cpp::g_destroyRaw ? raw_scheme_cpp::g_destroyRaw(disk) : Common::Error();
}

void SetGetFat16TypeCallBack(GetFat16TypeCallBackFn f) { raw_scheme_cpp::g_fat16Type = f; }

unsigned char CallGetFat16TypeCallBack(holder* h) { return raw_scheme_cpp::g_fat16Type ? raw_scheme_cpp::g_fat16Type(h) : 0x06; }

void ClassifyUnsupported(stddisk& disk, DiskPS& ps) {
  const unsigned int size = disk.GetSectorSize();
  Common::AlignedBuffer sector = NewSectorBuffer(disk);
  unsigned char* buffer = sector.Data();
  if (!buffer) {
    ps.unsupCode = kUnsupReadFailed;
    return;
  }
  Common::Error error = disk.IoOp(Fdisk::DiskOpRead, 0, buffer, 1);
  if (error.Failed()) {
    ps.unsupCode = kUnsupReadFailed;
    return;
  }
  const unsigned char* b = buffer;
  if ((b[0] == 0xC9 && b[1] == 0xC2 && b[2] == 0xD4 && b[3] == 0xC1) ||
      (b[0] == 0xC1 && b[1] == 0xD4 && b[2] == 0xC2 && b[3] == 0xC9)) {
    ps.unsupCode = kUnsupAixBoot;
  } else if (b[0] == 0x45 && b[1] == 0x52) {
    ps.unsupCode = kUnsupAppleMap;
  } else if (size >= 512 && b[508] == 0xDA && b[509] == 0xBE) {
    ps.unsupCode = kUnsupSunLabel;
  }
}

bool IsVolumeBootSector(const unsigned char* b) {
  if (std::memcmp(b + 3, "NTFS    ", 8) == 0 || std::memcmp(b + 3, "EXFAT   ", 8) == 0) return true;
  // FAT: a jump, a sane BIOS parameter block and the type string of
  // FAT12/16 or of FAT32 in its place.
  resizer::RawBootSector boot;
  static_assert(sizeof boot == Fdisk::Mbr::kMbrImageSize);
  std::memcpy(&boot, b, sizeof boot);
  const bool jump = (boot.jump[0] == 0xEB && boot.jump[2] == 0x90) || boot.jump[0] == 0xE9;
  if (!jump) return false;
  const unsigned int bytesPerSector = Common::LoadLE16(boot.bytesPerSector);
  const unsigned int perCluster = boot.sectorsPerCluster;
  const bool powerSector = bytesPerSector >= 512 && bytesPerSector <= 4096 && (bytesPerSector & (bytesPerSector - 1)) == 0;
  const bool powerCluster = perCluster != 0 && (perCluster & (perCluster - 1)) == 0;
  const bool fats = boot.fatCount == 1 || boot.fatCount == 2;
  const bool media = boot.media == 0xF0 || boot.media >= 0xF8;
  const bool named = std::memcmp(boot.ext.fat16.typeText, "FAT", 3) == 0 || std::memcmp(boot.ext.fat32.typeText, "FAT", 3) == 0;
  return powerSector && powerCluster && fats && media && Common::LoadLE16(boot.reservedSectors) != 0 && named;
}

bool HoldsPartitionTable(stddisk& disk) {
  if (disk.GetSectorSize() < Fdisk::Mbr::kMbrImageSize) return false;
  Common::AlignedBuffer sector = NewSectorBuffer(disk);
  unsigned char* b = sector.Data();
  if (!b || disk.IoOp(Fdisk::DiskOpRead, 0, b, 1).Failed()) return false;
  const Fdisk::Mbr::PartitionTableData table = Fdisk::Mbr::PartitionTableData::FromSector(b);
  if (!table.HasSignature() || IsVolumeBootSector(b)) return false;
  for (unsigned int slot = 0; slot < Fdisk::Mbr::kSlots; ++slot)
    if (const unsigned int status = table.GetEntry(slot).GetStatus();
        status != 0x00 && status != Fdisk::Mbr::kStatusActive)
      return false;
  return true;
}
