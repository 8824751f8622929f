#pragma once

// Direct work on a disk's MBR sector: the identity test of the own boot
// code, the MBR writer that replaces chosen parts of sector 0 and keeps its
// partition table, and the checksum of the MBR.

class stddisk;

// Flags of WriteMbrEx.
constexpr unsigned int kWriteMbrOwnRecord = 0x01;    // bytes 426..439 from the image
constexpr unsigned int kWriteMbrImageSignature = 0x02;  // NT signature from the image
constexpr unsigned int kWriteMbrNewSignature = 0x04;    // a freshly drawn NT signature
constexpr unsigned int kWriteMbrTail = 0x08;            // bytes 444..445 and 510..511 from the image
constexpr unsigned int kWriteMbrGivenSignature = 0x10;  // the signature argument

// Byte offsets in an MBR.
constexpr unsigned int kMbrOwnRecordOffset = 426;
constexpr unsigned int kMbrOwnRecordSize = 14;
constexpr unsigned int kMbrNtSignatureOffset = 440;
constexpr unsigned int kMbrTableOffset = 446;

// True when bytes 0..425 of sector 0 are the own boot program.
bool IsKestromMbr(stddisk* disk);
// Marks the MBR root for writing and runs the tree operation of the disk.
bool WriteMbr(stddisk* disk);
// Writes sector 0 directly, leaving its partition table as it is: image
// bytes 0..425 (when image is given) and the parts that flags choose.
bool WriteMbrEx(const void* image, stddisk* disk, unsigned int flags, unsigned int signature);
// Adler-32 of sectors 0 and 1 without activity, CHS addresses and the boot
// signature; 0 on failure.
unsigned int GetMbrCrc(stddisk* disk);
