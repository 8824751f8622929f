#include "fdisk/adv_boot.h"

#include "common/random.h"
#include "fdisk/boot_code/boot_code.h"
#include "fdisk/adv_boot_ext.h"
#include "fdisk/adv_boot_ops.h"
#include "fdisk/holder.h"
#include "fdisk/stddisk.h"

static_assert(kKestromMbrProgramSize == kKestromMbrCodeSize);

const unsigned char* GetKestromMbrCode() { return KestromMbrProgram(); }

bool HasAdvancedBoot(stddisk* disk) {
  // A disk whose MBR carries the own record boots through the own code.
  if (!disk || disk->IsMbrExt()) return false;
  const adv_boot* boot = disk->GetMbrExt();
  return boot && boot->sector != 0 && (boot->drive & 0x80) != 0;
}

void adv_boot_ext::Remove(const holder& h, bool defer) {
  // Both the boot disk's pointer into the holder and the holder's disk's
  // own pointer go, each through the MBR writer of the disk that holds it.
  AdvBootRemoveFromHolder(h, defer);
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
