#pragma once

// Native applications run once at the next start of an offline Windows
// installation: the file goes to its System32 directory and a line "name
// parameters" to the BootExecute list of its current control set. Every
// call that changes BootExecute ends with the hive's flush, whose failure is
// the call's error.

#include <list>

#include "common/error.h"
#include "fdisk/ver2c/registry_raw.h"
#include "products/kiv/kiv_da/kiv_da.h"

class i_dir;
class rio_dir;

namespace kiv {

// The name cut before its first "." (the whole name without one).
wstring GetCleanNativaAppName(const wstring& name);

// Copies sourceName of sourceDir to System32 of windowsDir on the system
// volume as targetName, then adds the line of targetName with parameters.
// The copy is written whole under a temporary name first: a failed copy
// leaves an older file of that name and BootExecute as they were.
Common::Error ActivateNativeApp(i_dir* sourceDir, const wstring& sourceName, rio_dir* systemVolume,
                                const wstring& windowsDir, Fdisk::RegKey* systemRoot, const wstring& targetName,
                                const wstring& parameters);
// Removes every line of the application with those parameters (the value
// is written back even when there was none).
Common::Error DeactivateNativeApp(Fdisk::RegKey* systemRoot, const wstring& appName, const wstring& parameters);
// The parameters of every line of the application, in their stored case.
Common::Error GetNativeAppParams(Fdisk::RegKey* systemRoot, const wstring& appName, std::list<wstring>& parameters);

}  // namespace kiv
