#pragma once

// Versions of an NT installation: its kernel's file version and the
// version digit NTLDR reports.

#include "common/text.h"

class ri_dir;

// The file version of system32\ntoskrnl.exe below the system root.
bool GetWinntVer(ri_dir* root, const Common::WString& systemRoot, unsigned int& major, unsigned int& minor);

// The character after "OS Loader V" in the folder's "ntldr" (the 5 of a
// loader that reports 5.1); 0 when there is no such file or text.
char GetNtldrVersion(ri_dir* root);
