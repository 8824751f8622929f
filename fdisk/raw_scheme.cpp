#include "fdisk/raw_scheme.h"

#include "fdisk/stddisk.h"

namespace {

IsRawPSCallBackFn g_isRaw = nullptr;
DestroyRawPSCallBackFn g_destroyRaw = nullptr;
GetFat16TypeCallBackFn g_fat16Type = nullptr;

}  // namespace

void SetIsRawPSCallBack(IsRawPSCallBackFn f) { g_isRaw = f; }
void SetDestroyRawPSCallBack(DestroyRawPSCallBackFn f) { g_destroyRaw = f; }

bool CallIsRawPSCallBack(Fdisk::SimpleDisk* disk) { return g_isRaw && g_isRaw(disk) != 0; }

Common::Error CallDestroyRawPSCallBack(Fdisk::SimpleDisk* disk) {
  return g_destroyRaw ? g_destroyRaw(disk) : Common::Error();
}

void SetGetFat16TypeCallBack(GetFat16TypeCallBackFn f) { g_fat16Type = f; }

unsigned char CallGetFat16TypeCallBack(holder* h) { return g_fat16Type ? g_fat16Type(h) : 0x06; }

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
