#include "fdisk/adv_boot.h"

#include "common/random.h"
#include "fdisk/adv_boot_ext.h"
#include "fdisk/holder.h"
#include "fdisk/stddisk.h"

namespace {

// The boot-code image. Until the own boot program is part of the build the
// image hands the boot back to the BIOS (int 18h) and halts.
struct MbrCodeImage {
  unsigned char bytes[512];
  MbrCodeImage() : bytes{} {
    const unsigned char program[] = {0xFA, 0xCD, 0x18, 0xF4, 0xEB, 0xFD};
    for (unsigned int i = 0; i < sizeof(program); ++i) bytes[i] = program[i];
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
  }
};

}  // namespace

const unsigned char* GetKestromMbrCode() {
  static const MbrCodeImage image;
  return image.bytes;
}

bool HasAdvancedBoot(stddisk* disk) {
  if (!disk || !disk->IsMbrExt()) return false;
  const adv_boot* boot = disk->GetMbrExt();
  return boot && boot->sector != 0 && (boot->drive & 0x80) != 0;
}

void adv_boot_ext::Remove(const holder& h, bool defer) {
  stddisk* disk = h.GetDisk();
  if (!disk) return;
  adv_boot* boot = disk->GetMbrExt();
  if (!boot || boot->drive == 0 || !AreCrossed(&h, boot->sector, 1)) return;
  boot->Clear();
  if (!defer) {
    if (holder* mbr = disk->GetMbr(kPSCurrent)) mbr->SetWriteFlag(true);
  }
}

void RandomizeNtSignature(stddisk* disk, unsigned int& signature) {
  // A few hundred draws find a free signature unless the random source is
  // broken; then the last draw is kept rather than spinning forever.
  for (unsigned int attempt = 0; attempt < 1024; ++attempt) {
    signature = 0;
    (void)Randomize(&signature, sizeof(signature), false);
    if (!IsNtSignatureInvalid(disk, signature)) return;
  }
  if (signature == 0) signature = 1;
}
