#pragma once

// Versions of an NT installation: its kernel's file version and the
// version digit NTLDR reports.

#include "common/text.h"
#include "products/kiv/kiv_da/kiv_da.h"

class ri_dir;

// The file version of system32\ntoskrnl.exe below the system root.
bool GetWinntVer(ri_dir* root, const Common::WString& systemRoot, unsigned int& major, unsigned int& minor);

// The character after "OS Loader V" in the folder's "ntldr" (the 5 of a
// loader that reports 5.1); 0 when there is no such file or text.
char GetNtldrVersion(ri_dir* root);

namespace kiv_api {

// The partition numbering of an NT loader by its version digit: '3' gives
// 1, '4' and '5' give 2, anything else 3 (an unknown loader).
number_order GetNumberOrderByNtldrVersion(char version);

}  // namespace kiv_api
