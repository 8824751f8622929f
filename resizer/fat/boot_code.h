#pragma once

// Boot code of FAT volumes: recognising which loader a boot sector starts,
// and the boot-sector templates that a new FAT volume receives. Only the
// system's own templates are shipped (the default boot sector and three
// versions of the own loader); the other kinds are recognised by the file
// names their code loads.

namespace resizer {

enum class OSType : unsigned int {
  OsUnknown = 0,
  OsDos = 1,
  OsCmldr = 2,
  OsNtldr = 3,
  OsBootmgr = 4,
  OsPtsDos = 5,
  OsKivload1 = 6,
  OsKivload2 = 7,
  OsKivload3 = 8,
};

// Where the own loaders keep their 11-byte 8.3 loader name.
constexpr unsigned int kLoaderNameOffsetV1 = 440;
constexpr unsigned int kLoaderNameOffsetV2 = 477;
constexpr char kDefaultLoaderName[12] = "KIVLOAD SYS";

// The kind of the boot code of a 512-byte boot sector whose code starts at
// byte `codeOffset` (62 on FAT12/16, 90 on FAT32). The own templates are
// compared first (third version first), then the texts of kinds 1 to 5 are
// looked for anywhere in the code.
OSType DetectOSType(const unsigned char* bootSector, unsigned int codeOffset);
// Kinds 1 to 5 from the texts alone.
OSType DetectCommonOSType(const unsigned char* bootSector, unsigned int codeOffset);
// Rewrites every "NTLDR" of a 512-byte sector into "CMLDR".
void ConvertNtldrToCmdldr(unsigned char* bootSector);
// The 512-byte template of `kind` for a volume whose code starts at
// `codeOffset`. Kinds 1 to 5 are not shipped: they get the default boot
// sector and a warning. Kind 0, or one above 8, is an internal error.
void GetBootCode(unsigned char* out, OSType kind, unsigned int codeOffset);
// The default boot sector (kind 0).
void GetDefaultBootSector(unsigned char* out, unsigned int codeOffset);
// The offset of the loader name of an own loader kind, 0 for other kinds.
unsigned int LoaderNameOffset(OSType kind);
// The first occurrence of `pattern` in `bytes`, or null; an empty pattern
// is found at the start.
const unsigned char* FindSubstring(const unsigned char* bytes, unsigned int length, const unsigned char* pattern,
                                   unsigned int patternLength);

}  // namespace resizer
