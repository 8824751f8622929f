#include "fdisk/mbr_boot.h"

#include <zlib.h>

#include <cstring>

#include "common/aligned_buffer.h"
#include "common/endian.h"
#include "fdisk/adv_boot.h"
#include "fdisk/adv_boot_ext.h"
#include "fdisk/nt_signature.h"
#include "fdisk/stddisk.h"
#include "fdisk/tree_op.h"

namespace mbr_boot_cpp { namespace {

// A buffer of this call's own for sector 0, empty for a disk whose sectors
// cannot hold an MBR.
Common::AlignedBuffer SectorZeroBuffer(const stddisk& disk) {
  if (disk.GetSectorSize() < 512) return Common::AlignedBuffer();
  return NewSectorBuffer(disk);
}

} }  // namespace mbr_boot_cpp

bool IsKestromMbr(stddisk* disk) {
  if (!disk) return false;
  Common::AlignedBuffer sector = mbr_boot_cpp::SectorZeroBuffer(*disk);
  unsigned char* buffer = sector.Data();
  if (!buffer || disk->IoOp(Fdisk::DiskOpRead, 0, buffer, 1).Failed()) return false;
  return std::memcmp(buffer, GetKestromMbrCode(), kKestromMbrCodeSize) == 0;
}

bool WriteMbr(stddisk* disk) {
  if (!disk) return false;
  if (holder* mbr = disk->GetMbr(kPSCurrent)) mbr->SetWriteFlag(true);
  return TreeOperation(disk->GetComputer(), true, disk, tree_operation_plain);
}

bool WriteMbrEx(const void* image, stddisk* disk, unsigned int flags, unsigned int signature) {
  if (!disk) return false;
  const auto* src = static_cast<const unsigned char*>(image);
  // Every flag that takes bytes from the image needs one; refuse before
  // anything is read or written.
  if (!src && (flags & (kWriteMbrOwnRecord | kWriteMbrImageSignature | kWriteMbrTail))) return false;
  Common::AlignedBuffer sector = mbr_boot_cpp::SectorZeroBuffer(*disk);
  unsigned char* buffer = sector.Data();
  if (!buffer || disk->IoOp(Fdisk::DiskOpRead, 0, buffer, 1).Failed()) return false;

  if (src) std::memcpy(buffer, src, kKestromMbrCodeSize);
  if (flags & kWriteMbrOwnRecord) std::memcpy(buffer + kMbrOwnRecordOffset, src + kMbrOwnRecordOffset, kMbrOwnRecordSize);
  bool signatureChanged = true;
  if (flags & kWriteMbrImageSignature) {
    std::memcpy(buffer + kMbrNtSignatureOffset, src + kMbrNtSignatureOffset, 4);
  } else if (flags & kWriteMbrNewSignature) {
    unsigned int fresh = 0;
    RandomizeNtSignature(disk, fresh);
    Common::StoreLE32(buffer + kMbrNtSignatureOffset, fresh);
  } else if (flags & kWriteMbrGivenSignature) {
    Common::StoreLE32(buffer + kMbrNtSignatureOffset, signature);
  } else {
    signatureChanged = false;
  }
  if (flags & kWriteMbrTail) {
    std::memcpy(buffer + 444, src + 444, 2);
    std::memcpy(buffer + 510, src + 510, 2);
  } else if (src) {
    std::memcpy(buffer + 510, src + 510, 2);
  }

  if (disk->IoOp(Fdisk::DiskOpWrite, 0, buffer, 1).Failed()) return false;
  // The sector is written: the caller learns that from the answer. A
  // signature the refresh finds invalid disables the disk, which is the
  // refresh's own report; there is nothing more to tell here.
  if (signatureChanged) (void)RefreshNtSignatureInt(disk, buffer);
  return true;
}

unsigned int GetMbrCrc(stddisk* disk) {
  if (!disk) return 0;
  const unsigned int s = disk->GetSectorSize();
  if (s < 512) return 0;
  Common::AlignedBuffer buffer = NewSectorBuffer(*disk, 2);
  if (!buffer) return 0;
  unsigned char* bytes = buffer.Data();
  if (disk->IoOp(Fdisk::DiskOpRead, 0, bytes, 2).Failed()) return 0;
  for (unsigned int i = 0; i < 4; ++i) {
    unsigned char* entry = bytes + kMbrTableOffset + 16 * i;
    std::memset(entry, 0, 4);
    std::memset(entry + 5, 0, 3);
  }
  bytes[510] = 0;
  bytes[511] = 0;
  uLong sum = adler32(0L, Z_NULL, 0);
  sum = adler32(sum, bytes, 2u * s);
  return static_cast<unsigned int>(sum);
}
