#pragma once

// The one setting of the firmware-variable store the host tool may touch:
// where the store lies. A test option only (kestrom-host --efivars DIR):
// host-road tests point it at a stand-in directory to show it untouched.
// It never lets the host road write firmware variables.

#include "common/export.h"

extern "C" {

// Points every firmware-variable object made afterwards at `path` (a null
// path restores /sys/firmware/efi/efivars).
KESTROM_EXPORT void Uefi_SetVariablesDirectory(const char* path);

}  // extern "C"
