#include "resizer/text_helpers.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/text.h"

namespace resizer {

namespace text_helpers_cpp { namespace {

struct CaseRule {
  unsigned short first;
  unsigned short count;
  short delta;
};

// Lower-case runs and their distance to upper case; delta -1 rules cover
// every second code point.
constexpr CaseRule kCaseRules[] = {
    {0x0061, 26, -32},  {0x00E0, 23, -32},  {0x00F8, 7, -32},   {0x00FF, 1, 121},   {0x0101, 24, -1},
    {0x0133, 3, -1},    {0x013A, 8, -1},    {0x014B, 23, -1},   {0x017A, 3, -1},    {0x0183, 2, -1},
    {0x0188, 1, -1},    {0x018C, 1, -1},    {0x0192, 1, -1},    {0x0199, 1, -1},    {0x01A1, 3, -1},
    {0x01A8, 1, -1},    {0x01AD, 1, -1},    {0x01B0, 1, -1},    {0x01B4, 2, -1},    {0x01B9, 1, -1},
    {0x01BD, 1, -1},    {0x01C6, 1, -2},    {0x01C9, 1, -2},    {0x01CC, 1, -2},    {0x01CE, 8, -1},
    {0x01DD, 1, -79},   {0x01DF, 9, -1},    {0x01F3, 1, -2},    {0x01F5, 1, -1},    {0x01FB, 15, -1},
    {0x0253, 1, -210},  {0x0254, 1, -206},  {0x0256, 2, -205},  {0x0259, 1, -202},  {0x025B, 1, -203},
    {0x0260, 1, -205},  {0x0263, 1, -207},  {0x0268, 1, -209},  {0x0269, 1, -211},  {0x026F, 1, -211},
    {0x0272, 1, -213},  {0x0275, 1, -214},  {0x0283, 1, -218},  {0x0288, 1, -218},  {0x028A, 2, -217},
    {0x0292, 1, -219},  {0x03AC, 1, -38},   {0x03AD, 3, -37},   {0x03B1, 17, -32},  {0x03C2, 1, -31},
    {0x03C3, 9, -32},   {0x03CC, 1, -64},   {0x03CD, 2, -63},   {0x03E3, 7, -1},    {0x0430, 32, -32},
    {0x0451, 12, -80},  {0x045E, 2, -80},   {0x0461, 17, -1},   {0x0491, 24, -1},   {0x04C2, 2, -1},
    {0x04C8, 1, -1},    {0x04CC, 1, -1},    {0x04D1, 14, -1},   {0x04EF, 4, -1},    {0x04F9, 1, -1},
    {0x0561, 38, -48},  {0x1E01, 75, -1},   {0x1EA1, 45, -1},   {0x1F00, 8, 8},     {0x1F10, 6, 8},
    {0x1F20, 8, 8},     {0x1F30, 8, 8},     {0x1F40, 6, 8},     {0x1F51, 1, 8},     {0x1F53, 1, 8},
    {0x1F55, 1, 8},     {0x1F57, 1, 8},     {0x1F60, 8, 8},     {0x1F70, 2, 74},    {0x1F72, 4, 86},
    {0x1F76, 2, 100},   {0x1F78, 2, 128},   {0x1F7A, 2, 112},   {0x1F7C, 2, 126},   {0x1FB0, 2, 8},
    {0x1FD0, 2, 8},     {0x1FE0, 2, 8},     {0x1FE5, 1, 7},     {0x2170, 16, -16},  {0x24D0, 26, -26},
    {0xFF41, 26, -32},
};
static_assert(sizeof(kCaseRules) / sizeof(kCaseRules[0]) == 91);

// Sorted for the binary search; only the last two live anywhere but the
// root.
constexpr char kPageFileNames[][13] = {
    "386SPART.PAR", "AMIZVSUS.PMF", "DOS DATA.SF",  "GHOST.DTA",    "HIBERFIL.SYS", "HIBRN8.DAT",
    "HYBERN8",      "NAVSYSL.DAT",  "NAVSYSR.DAT",  "PAGEFILE.SYS", "PGPWDE01",     "PM_HIBER.BIN",
    "PROT_INS.SYS", "SAVE2DSK.BIN", "SAVETO.DSK",   "SPART.PAR",    "SWAPPER.DAT",  "TOSHIBER.DAT",
    "VIRTPART.DAT", "VMMHIBER.W9X", "WIN386.SWP",
};
constexpr unsigned int kPageFileCount = sizeof(kPageFileNames) / sizeof(kPageFileNames[0]);
static_assert(kPageFileCount == 21);
constexpr unsigned int kPageFilesAnywhere = 2;

} }  // namespace text_helpers_cpp

void InitUpperCaseTable(unsigned short* table) {
  for (unsigned int i = 0; i < 65536; ++i) table[i] = static_cast<unsigned short>(i);
  for (const text_helpers_cpp::CaseRule& rule : text_helpers_cpp::kCaseRules) {
    const unsigned int stride = rule.delta == -1 ? 2 : 1;
    for (unsigned int k = 0; k < rule.count; ++k) {
      const unsigned short c = static_cast<unsigned short>(rule.first + k * stride);
      table[c] = static_cast<unsigned short>(c + rule.delta);
    }
  }
}

void ConvertFromUtf8(unsigned short* dst, const char* src, unsigned int srcBytes) {
  Common::WString text;
  (void)Common::ConvertFromUtf8(text, src, srcBytes);  // an invalid sequence keeps what was converted
  const std::size_t n = std::min<std::size_t>(text.size(), 255);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), dst);
  std::fill(dst + n, dst + 256, static_cast<unsigned short>(0));
}

void ConvertToUtf8(char* dst, const unsigned short* src, unsigned int dstBytes) {
  unsigned long units = 0;
  while (units < 255 && src[units] != 0) ++units;
  std::string text;
  (void)Common::ConvertToUtf8(text, src, units);  // an invalid sequence keeps what was converted
  std::size_t keep = text.size();
  if (keep > dstBytes) {
    keep = dstBytes;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  std::memcpy(dst, text.data(), keep);
  std::memset(dst + keep, 0, dstBytes - keep);
}

bool IsPageFile(const char* name, bool inRoot) {
  unsigned int low = inRoot ? 0 : text_helpers_cpp::kPageFileCount - text_helpers_cpp::kPageFilesAnywhere;
  unsigned int high = text_helpers_cpp::kPageFileCount;
  while (low < high) {
    const unsigned int mid = (low + high) / 2;
    const int order = std::strcmp(name, text_helpers_cpp::kPageFileNames[mid]);
    if (order == 0) return true;
    if (order < 0)
      high = mid;
    else
      low = mid + 1;
  }
  return false;
}

bool IsPageFile(const unsigned short* name, bool inRoot) {
  char narrow[13];
  unsigned int n = 0;
  for (; name[n] != 0; ++n) {
    if (n >= 12 || name[n] > 127) return false;
    const unsigned short c = name[n];
    narrow[n] = static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
  }
  narrow[n] = 0;
  return IsPageFile(narrow, inRoot);
}

}  // namespace resizer
