#pragma once

// The operating-system types the boot code tells apart, their text and
// display names, the families they fall into and the conversions to
// Windows versions, loader versions, letter orders and partition
// numberings. Pure functions over numbers and one static table.

#include "common/text.h"

enum letter_order : unsigned int;
enum number_order : unsigned int;

namespace kiv_api {

enum os_type : unsigned int {
  os_none = 0,
  os_drdos = 1,
  os_win95 = 5,
  os_win95osr2 = 8,
  os_win98 = 9,
  os_winme = 11,
  os_ntxp = 20,
  os_ntvista = 22,
  os_nt7 = 23,
  os_linux = 30,
  os_esx = 36,
  os_unknown = 37,
  os_linuxuefi = 51,
  os_kernel = 52,
  os_letter_only = 53,
  os_no_type = 54,  // no such type; a placeholder that never reaches a list
};

constexpr int kOsTableRows = 52;

struct os_name {
  os_type type;
  const unsigned short* text;     // the type's text name
  const unsigned short* display;  // the display name; null for "kernel"
};

os_type GetOsTypeByText(const Common::WString& text);
Common::WString GetDisplayOsName(os_type type);
Common::WString GetOsName(os_type type);

bool IsOsTypeWin9x(os_type t);
bool IsOsTypeWinmeOrHigher(os_type t);
bool IsOsTypeWinnt(os_type t);
bool IsOsTypeNtinst(os_type t);
bool IsOsTypePldos(os_type t);
bool IsOsTypePtsdos(os_type t);
bool IsOsTypeLinux(os_type t);
bool IsOsTypeUnix(os_type t);
bool IsOsTypeEsx(os_type t);
bool IsOsTypeMbr(os_type t);
bool IsOsTypeMayBootFromNotFat(os_type t);
bool IsOsTypeMayBootFromNtfs(os_type t);
bool IsOsTypesSimilar(os_type a, os_type b);

letter_order GetLetterOrderByOs(os_type t);
number_order GetNumberOrderByOs(os_type t);
os_type GetMsdosTypeByWindowsType(os_type t);
os_type GetNtinstTypeByNtldrVersion(char version);
os_type GetWinntTypeByNtldrVersion(char version);
os_type GetWinntTypeByNtinstType(os_type t);
// Majors 3 to 5 by the table of NT releases; major 6 minor 0 is Vista,
// and every later kernel (6.1 and up, 10.0 and any major above) is the
// NT 6+ type 23, so a newer system than the table knows is still found.
os_type GetWinntTypeByPeVer(unsigned int major, unsigned int minor);
// Leaves both outputs untouched for a type without a version.
bool GetWindowsVersion(os_type t, unsigned int& major, unsigned int& minor);

}  // namespace kiv_api

// The table row at `index` (0 to 51); null for any other index.
const kiv_api::os_name* GetOsNameByIndex(int index);
