#include "products/kiv/kiv_api/os_type.h"

#include <mutex>

#include "common/text_table.h"

namespace kiv_api {

namespace os_type_cpp { namespace {

struct Row {
  unsigned int type;
  const char16_t* text;
};

// Text names in index order; the type is the index plus one except for
// the last two rows.
constexpr Row kRows[kOsTableRows] = {
    {1, u"drdos"},       {2, u"freedos"},     {3, u"msdos6"},      {4, u"msdos70"},
    {5, u"win95"},       {6, u"pcdos"},       {7, u"msdos71"},     {8, u"win95osr2"},
    {9, u"win98"},       {10, u"msdos80"},    {11, u"winme"},      {12, u"ntinst3"},
    {13, u"ntinst4"},    {14, u"ntinst2000"}, {15, u"ntinstxp"},   {16, u"ntinst2003"},
    {17, u"nt3"},        {18, u"nt4"},        {19, u"nt2000"},     {20, u"ntxp"},
    {21, u"nt2003"},     {22, u"ntvista"},    {23, u"nt7"},        {24, u"os2fat"},
    {25, u"os2hpfs"},    {26, u"beos"},       {27, u"bsd"},        {28, u"btron"},
    {29, u"compaqsetup"}, {30, u"linux"},     {31, u"os2bm"},      {32, u"scounix"},
    {33, u"solaris"},    {34, u"qnx"},        {35, u"macos"},      {36, u"esx"},
    {37, u"unknown"},    {38, u"ptsdos6"},    {39, u"ptsdos71"},   {40, u"novelldos"},
    {41, u"romdos71"},   {42, u"pldos71"},    {43, u"romdos622"},  {44, u"pldos622"},
    {45, u"kestrom_nk"}, {46, u"kestrom_oem"}, {47, u"floppy"},    {48, u"cd"},
    {49, u"linuxmbr"},   {50, u"asplinuxmbr"}, {52, u"kernel"},    {51, u"linuxuefi"},
};

// The display messages are variables of the message table, so they are
// read once, on first use, not during static initialisation.
const os_name* Table() {
  static os_name table[kOsTableRows];
  static std::once_flag once;
  std::call_once(once, [] {
    const unsigned short* const display[kOsTableRows] = {
        TEXT_DRDOS_NAME,
        TEXT_FREEDOS_NAME,
        TEXT_MSDOS6_NAME,
        TEXT_MSDOS70_NAME,
        TEXT_WINDOWS95_NAME,
        TEXT_PCDOS_NAME,
        TEXT_MSDOS71_NAME,
        TEXT_WINDOWS95OSR2_NAME,
        TEXT_WINDOWS98_NAME,
        TEXT_MSDOS80_NAME,
        TEXT_WINDOWSME_NAME,
        TEXT_WINDOWSNT_INSTALLATION_NAME,
        TEXT_WINDOWSNT_INSTALLATION_NAME,
        TEXT_WINDOWS2000_INSTALLATION_NAME,
        TEXT_WINDOWSXP_INSTALLATION_NAME,
        TEXT_WINDOWS2003_INSTALLATION_NAME,
        TEXT_WINDOWSNT3_NAME,
        TEXT_WINDOWSNT4_NAME,
        TEXT_WINDOWS2000_NAME,
        TEXT_WINDOWSXP_NAME,
        TEXT_WINDOWS2003_NAME,
        TEXT_WINDOWSVISTA_NAME,
        TEXT_WINDOWSNT7_NAME,
        TEXT_OS2FAT_NAME,
        TEXT_OS2HPFS_NAME,
        TEXT_BEOS_NAME,
        TEXT_BSD_NAME,
        TEXT_BTRON_NAME,
        TEXT_COMPAQ_SETUP_NAME,
        TEXT_LINUX_NAME,
        TEXT_OS2BMGR_NAME,
        TEXT_SCOUNIX_NAME,
        TEXT_SOLARIS_NAME,
        TEXT_QNX_NAME,
        TEXT_MACOSX_NAME,
        TEXT_ESX_NAME,
        TEXT_UNKNOWN_OS_NAME,
        TEXT_PTSDOS6_NAME,
        TEXT_PTSDOSME_NAME,
        TEXT_NOVELLDOS_NAME,
        TEXT_DATALIGHT_ROMDOS71_NAME,
        TEXT_PLDOS71_NAME,
        TEXT_DATALIGHT_ROMDOS622_NAME,
        TEXT_PLDOS622_NAME,
        TEXT_KESTROM_NK_OS_NAME,
        TEXT_KESTROM_OEM_OS_NAME,
        TEXT_FLOPPY_OS_NAME,
        TEXT_CD_OS_NAME,
        TEXT_LINUX_NAME,
        TEXT_ASPLINUX_NAME,
        nullptr,
        TEXT_LINUX_NAME,
    };
    for (int i = 0; i < kOsTableRows; ++i)
      table[i] = {static_cast<os_type>(kRows[i].type), reinterpret_cast<const unsigned short*>(kRows[i].text),
                  display[i]};
  });
  return table;
}

Common::WString Text(const unsigned short* text) { return text ? Common::WString(text) : Common::WString(); }

unsigned short Fold(unsigned short c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned short>(c + 32) : c; }

// The text names are ASCII, so folding ASCII letters is the whole of the
// case rule here.
bool EqualIgnoreCase(const Common::WString& a, const unsigned short* b) {
  std::size_t i = 0;
  for (; i < a.size(); ++i)
    if (!b[i] || Fold(a[i]) != Fold(b[i])) return false;
  return b[i] == 0;
}

const os_name* RowOf(os_type type) {
  const os_name* table = Table();
  for (int i = 0; i < kOsTableRows; ++i)
    if (table[i].type == type) return &table[i];
  return nullptr;
}

bool In(os_type t, unsigned int low, unsigned int high) { return t >= low && t <= high; }

} }  // namespace os_type_cpp

os_type GetOsTypeByText(const Common::WString& text) {
  const os_name* table = os_type_cpp::Table();
  for (int i = 0; i < kOsTableRows; ++i)
    if (os_type_cpp::EqualIgnoreCase(text, table[i].text)) return table[i].type;
  return os_no_type;
}

Common::WString GetDisplayOsName(os_type type) {
  const os_name* row = os_type_cpp::RowOf(type);
  return row ? os_type_cpp::Text(row->display) : Common::WString();
}

Common::WString GetOsName(os_type type) {
  const os_name* row = os_type_cpp::RowOf(type);
  return row ? os_type_cpp::Text(row->text) : Common::WString();
}

bool IsOsTypeWin9x(os_type t) { return t == 5 || t == 8 || t == 9 || t == 11; }
bool IsOsTypeWinmeOrHigher(os_type t) { return t == 11; }
bool IsOsTypeWinnt(os_type t) { return os_type_cpp::In(t, 17, 23); }
bool IsOsTypeNtinst(os_type t) { return os_type_cpp::In(t, 12, 16); }
bool IsOsTypePldos(os_type t) { return os_type_cpp::In(t, 41, 44); }
bool IsOsTypePtsdos(os_type t) { return t == 38 || t == 39; }
bool IsOsTypeLinux(os_type t) { return t == 30 || t == 49 || t == 50 || t == 51; }
bool IsOsTypeUnix(os_type t) {
  switch (static_cast<unsigned int>(t)) {
    case 26: case 27: case 30: case 32: case 33: case 34: case 35: case 49: case 50: case 51:
      return true;
    default:
      return false;
  }
}
bool IsOsTypeEsx(os_type t) { return t == 36; }
bool IsOsTypeMbr(os_type t) { return t == 49 || t == 50; }
bool IsOsTypeMayBootFromNotFat(os_type t) { return !(os_type_cpp::In(t, 1, 11) || os_type_cpp::In(t, 38, 44)); }
bool IsOsTypeMayBootFromNtfs(os_type t) { return os_type_cpp::In(t, 12, 23) || t == 37; }

bool IsOsTypesSimilar(os_type a, os_type b) {
  if (IsOsTypeWinnt(a) && IsOsTypeWinnt(b)) return true;
  if (IsOsTypePldos(a) && IsOsTypePldos(b)) return true;
  if (IsOsTypePtsdos(a) && IsOsTypePtsdos(b)) return true;
  return a == b && (a == 1 || a == 2 || a == 3 || a == 6 || a == 40);
}

letter_order GetLetterOrderByOs(os_type t) {
  unsigned int order = 9;
  switch (static_cast<unsigned int>(t)) {
    case 0: order = 0; break;
    case 1: case 3: case 4: case 5: case 6: case 40: case 43: case 44: order = 2; break;
    case 2: case 7: case 8: case 9: case 10: case 11: case 39: case 41: case 42: order = 3; break;
    case 24: case 25: order = 4; break;
    case 38: order = 5; break;
    case 12: case 17: order = 6; break;
    case 53: order = 8; break;
    default:
      if (os_type_cpp::In(t, 13, 16) || os_type_cpp::In(t, 18, 23)) order = 7;
      break;
  }
  return static_cast<letter_order>(order);
}

number_order GetNumberOrderByOs(os_type t) {
  unsigned int order = 3;
  if (t == 0 || t == 30 || t == 36 || t == 49 || t == 50 || t == 51) order = 0;
  else if (t == 12 || t == 17) order = 1;
  else if (os_type_cpp::In(t, 13, 16) || os_type_cpp::In(t, 18, 23)) order = 2;
  return static_cast<number_order>(order);
}

os_type GetMsdosTypeByWindowsType(os_type t) {
  switch (static_cast<unsigned int>(t)) {
    case 5: return static_cast<os_type>(4);
    case 8: case 9: return static_cast<os_type>(7);
    case 11: return static_cast<os_type>(10);
    default: return os_unknown;
  }
}

os_type GetNtinstTypeByNtldrVersion(char version) {
  return static_cast<os_type>(version == '3' ? 12 : version == '4' ? 13 : 15);
}

os_type GetWinntTypeByNtldrVersion(char version) {
  return static_cast<os_type>(version == '3' ? 17 : version == '4' ? 18 : 20);
}

os_type GetWinntTypeByNtinstType(os_type t) {
  return os_type_cpp::In(t, 12, 16) ? static_cast<os_type>(t + 5) : os_no_type;
}

os_type GetWinntTypeByPeVer(unsigned int major, unsigned int minor) {
  if (major == 3) return static_cast<os_type>(17);
  if (major == 4) return static_cast<os_type>(18);
  if (major == 5) return minor <= 2 ? static_cast<os_type>(19 + minor) : os_no_type;
  if (major == 6 && minor == 0) return os_ntvista;
  if (major >= 6) return os_nt7;
  return os_no_type;
}

bool GetWindowsVersion(os_type t, unsigned int& major, unsigned int& minor) {
  unsigned int a = 0, b = 0;
  switch (static_cast<unsigned int>(t)) {
    case 5: case 8: a = 4; b = 0; break;
    case 9: a = 4; b = 10; break;
    case 11: a = 4; b = 90; break;
    case 12: case 17: a = 3; b = 51; break;
    case 13: case 18: a = 4; b = 0; break;
    case 14: case 19: a = 5; b = 0; break;
    case 15: case 20: a = 5; b = 1; break;
    case 16: case 21: a = 5; b = 2; break;
    case 22: a = 6; b = 0; break;
    case 23: a = 6; b = 1; break;
    default: return false;
  }
  major = a;
  minor = b;
  return true;
}

}  // namespace kiv_api

const kiv_api::os_name* GetOsNameByIndex(int index) {
  if (index < 0 || index >= kiv_api::kOsTableRows) return nullptr;
  return &kiv_api::os_type_cpp::Table()[index];
}
