#pragma once

// The processor platform of a Windows installation, from the machine field
// of its ntdll.dll.

class i_dir;
class i_file;

enum SystemPlatform : int {
  kPlatformUnknown = 0,
  kPlatformX86 = 1,   // machine 0x14C
  kPlatformIa64 = 2,  // machine 0x200
  kPlatformX64 = 3,   // machine 0x8664
};

// Of the system root folder below the partition root; 0 when it cannot be
// opened.
int GetSystemPlatform(i_dir* root, const unsigned short* systemRoot);
// Of System32\ntdll.dll in the Windows folder; 0 when it cannot be opened.
int GetSystemPlatform(i_dir* windows);
// Of an open PE file, read from its current position (its start).
int GetSystemPlatformOfFile(i_file* file);
