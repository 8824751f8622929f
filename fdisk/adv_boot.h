#pragma once

// The boot pointer kept in the own record of an MBR: the sector (and BIOS
// drive) that the own boot code boots instead of the active partition.

class stddisk;

struct adv_boot {
  unsigned int sector = 0;          // 0: no pointer
  unsigned char drive = 0;          // BIOS drive number; 0: no pointer
  unsigned char byte1 = 0;          // stored and written as they are
  unsigned char byte2 = 0;
  unsigned char writeBootCode = 0;  // write the own boot code on the next MBR write

  void Clear() { *this = adv_boot(); }
};

// Size of the own boot program at the start of the boot-code image.
constexpr unsigned int kKestromMbrCodeSize = 426;

// The 512-byte boot-code image; only its first 426 bytes are ever used.
const unsigned char* GetKestromMbrCode();

// True when the disk holds a boot pointer (a sector on a BIOS drive) while
// its MBR carries no own record; always false once it does.
bool HasAdvancedBoot(stddisk* disk);
