#include "fdisk/nt_signature.h"

#include "common/endian.h"
#include "common/text_table.h"
#include "fdisk/callbacks.h"
#include "fdisk/mbr_boot.h"
#include "fdisk/part_types.h"
#include "fdisk/stddisk.h"

Common::Error RefreshStatusInfo(stddisk* disk, bool unsupported) {
  if (!disk)
    return Common::Error(COMMON_LOCATION, kNtSignatureNoDiskCode, TEXT_FDISK_ERROR_LEGACY_NT_SIGNATURE_NO_DISK);
  Common::AlignedBuffer sector = NewSectorBuffer(*disk);
  unsigned char* buffer = sector.Data();
  Common::Error read;
  if (!buffer || disk->GetSectorSize() < 512) {
    read = Common::OutOfMemoryError();
  } else {
    read = disk->IoOp(Fdisk::DiskOpRead, 0, buffer, 1);
  }
  if (read.Failed()) {
    Common::Error error(COMMON_LOCATION, kNtSignatureReadCode, TEXT_FDISK_ERROR_LEGACY_NT_SIGNATURE_MBR_READ);
    error.AddSuberror(read);
    return error;
  }
  if (unsupported) {
    disk->SetUnsupPartStruc(0);
    for (unsigned int offset : {0x1C2u, 0x1D2u, 0x1E2u, 0x1F2u}) {
      if (IsTypeUnsup(buffer[offset])) {
        disk->SetUnsupPartStruc(buffer[offset]);
        break;
      }
    }
  }
  return RefreshNtSignatureInt(disk, buffer);
}

Common::Error RefreshNtSignatureInt(stddisk* disk, const unsigned char* mbr) {
  if (!disk || !mbr)
    return Common::Error(COMMON_LOCATION, kNtSignatureNoDiskCode, TEXT_FDISK_ERROR_LEGACY_NT_SIGNATURE_NO_DISK);
  const unsigned int value = Common::LoadLE32(mbr + kMbrNtSignatureOffset);
  disk->SetNtSerial(value);
  if (!IsNtSignatureInvalid(disk, value)) return Common::Error();
  const Common::Error disabled = disk->Disable();
  if (disabled.IsSuccess()) return Common::Error();
  Common::Error error(COMMON_LOCATION, kNtSignatureDisableCode, TEXT_FDISK_ERROR_LEGACY_NT_SIGNATURE_DISABLE);
  error.AddSuberror(disabled);
  return error;
}

bool SmartGetNtSignature(stddisk* disk, unsigned int& signature) {
  signature = 0;
  if (!disk) return false;
  signature = disk->GetNtSerial();
  if (!IsNtSignatureInvalid(disk, signature)) return true;

  bool composite = false;
  if (disk->IsPartOfComposite(composite).IsSuccess() && composite) return false;
  if (disk->GetGptGuid(kPSOriginal)) return false;

  // A disk whose lock cannot be had is left alone: its MBR may be in use.
  const unsigned short* owner = nullptr;
  bool ownerAllocated = false;
  const Common::Error locked = disk->SmartLock(owner, ownerAllocated);
  if (locked.Failed()) return false;
  // Without a handler a disk error is answered with abort, so the user is
  // not asked about a signature nobody requested.
  const FdiskErrorCallBack saved = GetFdiskErrorCallBack();
  SetFdiskErrorCallBack(nullptr);
  const bool written = WriteMbrEx(nullptr, disk, kWriteMbrNewSignature, 0);
  SetFdiskErrorCallBack(saved);
  disk->SmartUnlock();
  signature = disk->GetNtSerial();
  return written;
}
