#include "resizer/fat/boot_code.h"

#include <cstring>

#include "common/trace.h"
#include "resizer/errors.h"
#include "common/fs_formats/fat_format.h"

namespace resizer {

namespace boot_code_cpp { namespace {

constexpr unsigned int kLoadAddress = 0x7C00;

// Real-mode code that prints the zero-terminated text at SI, waits for a key
// and hands over to the next boot device. SI's operand is patched in.
constexpr unsigned char kPrintAndReboot[] = {
    0xFA,              // cli
    0x31, 0xC0,        // xor ax, ax
    0x8E, 0xD8,        // mov ds, ax
    0x8E, 0xD0,        // mov ss, ax
    0xBC, 0x00, 0x7C,  // mov sp, 0x7C00
    0xFB,              // sti
    0xBE, 0x00, 0x00,  // mov si, text
    0xFC,              // cld
    0xAC,              // print: lodsb
    0x84, 0xC0,        // test al, al
    0x74, 0x09,        // jz wait
    0xB4, 0x0E,        // mov ah, 0x0E
    0xBB, 0x07, 0x00,  // mov bx, 7
    0xCD, 0x10,        // int 0x10
    0xEB, 0xF2,        // jmp print
    0x32, 0xE4,        // wait: xor ah, ah
    0xCD, 0x16,        // int 0x16
    0xCD, 0x19,        // int 0x19
};
constexpr unsigned int kTextOperand = 12;

constexpr char kMessage[] = "\r\nNon-system disk, press any key...\r\n";

// The version texts that tell the own templates apart; each lies inside the
// part of the sector that recognition compares.
constexpr const char* kVersionMarks[4] = {"KIVBOOT0", "KIVLOAD1", "KIVLOAD2", "KIVLOAD3"};

// The own template of `version` (0 default, 1 to 3 the loader versions).
void BuildOwnTemplate(unsigned char* out, unsigned int version, unsigned int codeOffset) {
  std::memset(out, 0, kBootSectorBytes);
  out[0] = 0xEB;
  out[1] = static_cast<unsigned char>(codeOffset - 2);
  out[2] = 0x90;
  std::memcpy(out + 3, "KIVLOAD0", 8);
  unsigned int at = codeOffset;
  std::memcpy(out + at, kPrintAndReboot, sizeof kPrintAndReboot);
  const unsigned int text = at + sizeof kPrintAndReboot;
  Common::StoreLE16(out + at + kTextOperand, static_cast<std::uint16_t>(kLoadAddress + text));
  std::memcpy(out + text, kMessage, sizeof kMessage);  // with its terminator
  std::memcpy(out + text + sizeof kMessage, kVersionMarks[version], 8);
  if (version == 1) std::memcpy(out + kLoaderNameOffsetV1, kDefaultLoaderName, 11);
  if (version >= 2) std::memcpy(out + kLoaderNameOffsetV2, kDefaultLoaderName, 11);
  Common::StoreLE16(out + 510, 0xAA55);
}

bool Contains(const unsigned char* from, const unsigned char* to, const char* text) {
  return FindSubstring(from, static_cast<unsigned int>(to - from), reinterpret_cast<const unsigned char*>(text),
                       static_cast<unsigned int>(std::strlen(text))) != nullptr;
}

} }  // namespace boot_code_cpp

const unsigned char* FindSubstring(const unsigned char* bytes, unsigned int length, const unsigned char* pattern,
                                   unsigned int patternLength) {
  if (patternLength == 0) return bytes;
  if (patternLength > length) return nullptr;
  const unsigned char* last = bytes + (length - patternLength);
  for (const unsigned char* p = bytes; p <= last; ++p) {
    p = static_cast<const unsigned char*>(std::memchr(p, pattern[0], static_cast<std::size_t>(last - p) + 1));
    if (p == nullptr) return nullptr;
    if (std::memcmp(p + 1, pattern + 1, patternLength - 1) == 0) return p;
  }
  return nullptr;
}

unsigned int LoaderNameOffset(OSType kind) {
  switch (kind) {
    case OSType::OsKivload1:
      return kLoaderNameOffsetV1;
    case OSType::OsKivload2:
    case OSType::OsKivload3:
      return kLoaderNameOffsetV2;
    default:
      return 0;
  }
}

OSType DetectCommonOSType(const unsigned char* bootSector, unsigned int codeOffset) {
  static constexpr const char* kTexts[] = {"IO      SYSMSDOS   SYS", "CMLDR      ", "NTLDR      ", "BOOTMGR    ",
                                           "PTSDOS  SYS"};
  const unsigned char* from = bootSector + codeOffset;
  const unsigned char* to = bootSector + kBootCodeEnd;
  for (unsigned int k = 0; k < 5; ++k)
    if (boot_code_cpp::Contains(from, to, kTexts[k])) return static_cast<OSType>(k + 1);
  return OSType::OsUnknown;
}

OSType DetectOSType(const unsigned char* bootSector, unsigned int codeOffset) {
  unsigned char own[kBootSectorBytes];
  for (unsigned int version = 3; version >= 1; --version) {
    boot_code_cpp::BuildOwnTemplate(own, version, codeOffset);
    const unsigned int end = version == 1 ? kLoaderNameOffsetV1 : kLoaderNameOffsetV2;
    if (std::memcmp(bootSector + codeOffset, own + codeOffset, end - codeOffset) == 0)
      return static_cast<OSType>(5 + version);
  }
  return DetectCommonOSType(bootSector, codeOffset);
}

void ConvertNtldrToCmdldr(unsigned char* bootSector) {
  for (unsigned int i = 0; i + 5 <= kBootSectorBytes; ++i) {
    if (std::memcmp(bootSector + i, "NTLDR", 5) != 0) continue;
    bootSector[i] = 'C';
    bootSector[i + 1] = 'M';
    i += 4;
  }
}

void GetDefaultBootSector(unsigned char* out, unsigned int codeOffset) { boot_code_cpp::BuildOwnTemplate(out, 0, codeOffset); }

void GetBootCode(unsigned char* out, OSType kind, unsigned int codeOffset) {
  const unsigned int value = static_cast<unsigned int>(kind);
  if (value == 0 || value > 8)
    ThrowInternal(COMMON_LOCATION, codeOffset == kFAT32BootCodeOffset ? "Internal error: unknown OS for FAT32"
                                                                     : "Internal error: unknown OS for FAT16");
  if (value >= 6) {
    boot_code_cpp::BuildOwnTemplate(out, value - 5, codeOffset);
    return;
  }
  // Other makers' boot code is not shipped.
  Common::Event(Common::kEventWarning, kModule, value, TEXT_RESIZER_FAT_BOOT_CODE_NOT_SHIPPED);
  boot_code_cpp::BuildOwnTemplate(out, 0, codeOffset);
}

}  // namespace resizer
