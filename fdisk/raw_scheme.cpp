#include "fdisk/raw_scheme.h"

#include <cstring>

#include "common/endian.h"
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
  const bool jump = (b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9;
  if (!jump) return false;
  const unsigned int bytesPerSector = Common::LoadLE16(b + 11);
  const unsigned int perCluster = b[13];
  const bool powerSector = bytesPerSector >= 512 && bytesPerSector <= 4096 && (bytesPerSector & (bytesPerSector - 1)) == 0;
  const bool powerCluster = perCluster != 0 && (perCluster & (perCluster - 1)) == 0;
  const bool fats = b[16] == 1 || b[16] == 2;
  const bool media = b[21] == 0xF0 || b[21] >= 0xF8;
  const bool named = std::memcmp(b + 54, "FAT", 3) == 0 || std::memcmp(b + 82, "FAT", 3) == 0;
  return powerSector && powerCluster && fats && media && Common::LoadLE16(b + 14) != 0 && named;
}

bool HoldsPartitionTable(stddisk& disk) {
  if (disk.GetSectorSize() < 512) return false;
  Common::AlignedBuffer sector = NewSectorBuffer(disk);
  unsigned char* b = sector.Data();
  if (!b || disk.IoOp(Fdisk::DiskOpRead, 0, b, 1).Failed()) return false;
  if (b[510] != 0x55 || b[511] != 0xAA || IsVolumeBootSector(b)) return false;
  for (unsigned int i = 0; i < 4; ++i)
    if (const unsigned char flag = b[446 + 16 * i]; flag != 0x00 && flag != 0x80) return false;
  return true;
}
