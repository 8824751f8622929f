#pragma once

// The loader a boot sector's code names, and the byte searches the boot
// code shares.

#include <string>

#include "common/text.h"

// What a boot sector loads.
enum OsLoaderType : int {
  kOsLoaderIoSys = 0,     // IO.SYS and MSDOS.SYS
  kOsLoaderPtsBio = 1,    // PTSBIO.SYS
  kOsLoaderPtsDos = 2,    // PTSDOS.SYS
  kOsLoaderKernel = 3,    // KERNEL.SYS
  kOsLoaderLdr = 4,       // $LDR$
  kOsLoaderNtldr = 5,     // NTLDR
  kOsLoaderBootmgr = 6,   // BOOTMGR or LOADMGR
  kOsLoaderIbmBio = 7,    // IBMBIO.COM
  kOsLoaderOs2 = 8,       // OS2BOOT
  kOsLoaderF11 = 9,       // F11.SYS
  kOsLoaderNoneFat = 10,  // none of these, FAT
  kOsLoaderNoneOther = 11,
  kOsLoaderKivload = 12,  // KIVLOAD.SYS; on NTFS: none of the names
};

// The sector as a 512-byte string; each looks at its own slice of it, and
// a string too short to hold the slice's start throws std::out_of_range.
int DetectOsLoaderTypeOnFat16(const std::string& sector);
int DetectOsLoaderTypeOnFat32(const std::string& sector);
int DetectOsLoaderTypeOnNtfs(const std::string& sector);
int DetectOsLoaderTypeOnOther(const std::string& sector);

// Whether the text occurs (exact bytes) in the boot-code tail of the
// sector: its last 430 bytes for NTFS (type 10), 448 for FAT16 (12), 420
// for FAT32 (13), the whole sector otherwise.
bool Bootmemstr(const void* sector, const char* text, unsigned long long fsType, unsigned int sectorSize);

// First position of the needle without regard to case (C toupper), or -1.
// Every position from 0 to size - needle size is tried; an empty needle is
// at 0 in non-empty data.
int Memimem(const void* data, int size, const void* needle, int needleSize);

// Position in the text of the needle at or after `start`, without regard to
// case; 0xFFFFFFFF when none or when `start` is at or past the end.
unsigned int StdStringFindCase(const std::string& text, const std::string& needle, unsigned int start);

void StrUpr(std::string& text);

namespace kiv {

// Equality with a fixed text without regard to case (Unicode case folding).
class IsEqualIgnoreCase {
 public:
  explicit IsEqualIgnoreCase(const Common::WString& text) : m_text(text) {}
  bool operator()(const Common::WString& other) const;

 private:
  const Common::WString& m_text;
};

}  // namespace kiv
