#include "fdisk/mbr_boot.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "fdisk/adv_boot.h"
#include "fdisk/adv_boot_ext.h"
#include "fdisk/nt_signature.h"
#include "fdisk/stddisk.h"
#include "fdisk/tree_op.h"

namespace {

void PutLe32(unsigned char* p, unsigned int v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The shared sector buffer when it can hold sector 0 of the disk.
unsigned char* SectorBufferFor(const stddisk& disk) {
  unsigned char* buffer = GetDiskSectorBuffer();
  if (!buffer || GetDiskSectorBufferSize() < disk.GetSectorSize() || disk.GetSectorSize() < 512) return nullptr;
  return buffer;
}

}  // namespace

bool IsKestromMbr(stddisk* disk) {
  if (!disk) return false;
  unsigned char* buffer = SectorBufferFor(*disk);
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
  unsigned char* buffer = SectorBufferFor(*disk);
  if (!buffer || disk->IoOp(Fdisk::DiskOpRead, 0, buffer, 1).Failed()) return false;

  if (src) std::memcpy(buffer, src, kKestromMbrCodeSize);
  if (flags & kWriteMbrOwnRecord) std::memcpy(buffer + kMbrOwnRecordOffset, src + kMbrOwnRecordOffset, kMbrOwnRecordSize);
  bool signatureChanged = true;
  if (flags & kWriteMbrImageSignature) {
    std::memcpy(buffer + kMbrNtSignatureOffset, src + kMbrNtSignatureOffset, 4);
  } else if (flags & kWriteMbrNewSignature) {
    unsigned int fresh = 0;
    RandomizeNtSignature(disk, fresh);
    PutLe32(buffer + kMbrNtSignatureOffset, fresh);
  } else if (flags & kWriteMbrGivenSignature) {
    PutLe32(buffer + kMbrNtSignatureOffset, signature);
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
  if (signatureChanged) (void)RefreshNtSignatureInt(disk);
  return true;
}

unsigned int GetMbrCrc(stddisk* disk) {
  if (!disk) return 0;
  const unsigned int s = disk->GetSectorSize();
  if (s < 512) return 0;
  const std::size_t size = 2u * s;
  std::unique_ptr<unsigned char, decltype(&std::free)> buffer(
      static_cast<unsigned char*>(std::aligned_alloc(s, size)), &std::free);
  if (!buffer) return 0;
  unsigned char* bytes = buffer.get();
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
