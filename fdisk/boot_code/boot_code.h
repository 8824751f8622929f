#pragma once

// The system's own MBR boot program, assembled from kestrom_mbr.asm at build
// time.

// Room for the program at the start of an MBR: the own record, the NT
// signature and the partition table follow it.
constexpr unsigned int kKestromMbrProgramSize = 426;

// The 512-byte image: the program in bytes 0..425, zeros up to the boot
// signature 0x55 0xAA in bytes 510..511.
const unsigned char* KestromMbrProgram();
