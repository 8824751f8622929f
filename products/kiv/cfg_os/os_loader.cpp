#include "products/kiv/cfg_os/os_loader.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cctype>
#include <cstring>
#include <iterator>

#include "products/kiv/kiv_da/supp.h"

namespace os_loader_cpp { namespace {

struct OsLoaderName {
  const char* name;
  std::size_t length;
  int kind;
};

// 8.3 directory-entry names, first found decides. KERNEL.SYS goes before
// PTSDOS.SYS, as the detection has always asked.
constexpr OsLoaderName kFatNames[] = {
    {"IO      SYSMSDOS   SYS", 22, kOsLoaderIoSys}, {"PTSBIO  SYS", 11, kOsLoaderPtsBio},
    {"KERNEL  SYS", 11, kOsLoaderKernel},           {"PTSDOS  SYS", 11, kOsLoaderPtsDos},
    {"$LDR$      ", 11, kOsLoaderLdr},              {"NTLDR      ", 11, kOsLoaderNtldr},
    {"BOOTMGR    ", 11, kOsLoaderBootmgr},          {"IBMBIO  COM", 11, kOsLoaderIbmBio},
    {"OS2BOOT", 7, kOsLoaderOs2},                   {"F11     SYS", 11, kOsLoaderF11},
    {"KIVLOAD SYS", 11, kOsLoaderKivload},
};

bool OsLoaderHas(const std::string& slice, const char* name, std::size_t length) {
  return slice.find(std::string(name, length)) != std::string::npos;
}

int DetectOsLoaderTypeOnFatImpl(const std::string& slice) {
  for (const OsLoaderName& entry : kFatNames)
    if (OsLoaderHas(slice, entry.name, entry.length)) return entry.kind;
  return kOsLoaderNoneFat;
}

int DetectOsLoaderTypeOnNtfsImpl(const std::string& slice) {
  static const char kLdrUtf16[] = {'$', 0, 'L', 0, 'D', 0, 'R', 0, '$', 0};
  if (OsLoaderHas(slice, kLdrUtf16, sizeof(kLdrUtf16))) return kOsLoaderLdr;
  if (OsLoaderHas(slice, "NTLDR", 5)) return kOsLoaderNtldr;
  if (OsLoaderHas(slice, "BOOTMGR", 7) || OsLoaderHas(slice, "LOADMGR", 7)) return kOsLoaderBootmgr;
  return kOsLoaderKivload;
}

} }  // namespace os_loader_cpp

int DetectOsLoaderTypeOnFat16(const std::string& sector) { return os_loader_cpp::DetectOsLoaderTypeOnFatImpl(sector.substr(62, 448)); }

int DetectOsLoaderTypeOnFat32(const std::string& sector) { return os_loader_cpp::DetectOsLoaderTypeOnFatImpl(sector.substr(90, 420)); }

int DetectOsLoaderTypeOnNtfs(const std::string& sector) { return os_loader_cpp::DetectOsLoaderTypeOnNtfsImpl(sector.substr(80, 430)); }

int DetectOsLoaderTypeOnOther(const std::string& sector) {
  return os_loader_cpp::OsLoaderHas(sector, "KIVLOAD SYS", 11) ? kOsLoaderKivload : kOsLoaderNoneOther;
}

bool Bootmemstr(const void* sector, const char* text, unsigned long long fsType, unsigned int sectorSize) {
  unsigned int tail = sectorSize;
  if (fsType == 10) tail = 430;
  if (fsType == 12) tail = 448;
  if (fsType == 13) tail = 420;
  if (tail > sectorSize) tail = sectorSize;  // a short sector: all of it
  if (!sector || tail > 0x7FFFFFFFu) return false;
  return Memstr(static_cast<const unsigned char*>(sector) + (sectorSize - tail), text, static_cast<int>(tail));
}

int Memimem(const void* data, int size, const void* needle, int needleSize) {
  if (!data || !needle || size <= 0 || needleSize < 0 || needleSize > size) return -1;
  const auto* d = static_cast<const unsigned char*>(data);
  const auto* n = static_cast<const unsigned char*>(needle);
  for (int i = 0; i <= size - needleSize; ++i) {
    int j = 0;
    while (j < needleSize && std::toupper(d[i + j]) == std::toupper(n[j])) ++j;
    if (j == needleSize) return i;
  }
  return -1;
}

unsigned int StdStringFindCase(const std::string& text, const std::string& needle, unsigned int start) {
  if (start >= text.size() || text.size() - start > 0x7FFFFFFFu || needle.size() > 0x7FFFFFFFu) return 0xFFFFFFFFu;
  const int at = Memimem(text.data() + start, static_cast<int>(text.size() - start), needle.data(),
                         static_cast<int>(needle.size()));
  return at < 0 ? 0xFFFFFFFFu : static_cast<unsigned int>(at) + start;
}

void StrUpr(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

namespace kiv {

bool IsEqualIgnoreCase::operator()(const Common::WString& other) const {
  if (m_text.size() > 0x7FFFFFFFu || other.size() > 0x7FFFFFFFu) return false;
  UErrorCode status = U_ZERO_ERROR;
  const int order = u_strCaseCompare(reinterpret_cast<const UChar*>(m_text.data()), static_cast<int32_t>(m_text.size()),
                                     reinterpret_cast<const UChar*>(other.data()), static_cast<int32_t>(other.size()),
                                     U_FOLD_CASE_DEFAULT, &status);
  return U_SUCCESS(status) && order == 0;
}

}  // namespace kiv
