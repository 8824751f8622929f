#pragma once

// Queries and changes of the boot pointer over one disk's descriptor.

#include "fdisk/adv_boot.h"

class holder;
class stddisk;

struct adv_boot_ext : adv_boot {
  unsigned char kind = 0;   // 0: look in the BIOS boot disk's MBR; 1: in the disk's own MBR
  stddisk* disk = nullptr;  // the disk whose MBR holds the pointer

  // Removes every boot pointer that leads into the holder: the BIOS boot
  // disk's pointer to it and its own disk's pointer to drive 0x80. Unless
  // deferred, each MBR that held one is written again.
  static void Remove(const holder& h, bool defer);
};

// Fills signature with a fresh NT disk signature that is valid for the disk.
void RandomizeNtSignature(stddisk* disk, unsigned int& signature);
