#include "grub_parser/uefi/bootvars/store_export.h"

#include "grub_parser/uefi/bootvars/variable.h"

extern "C" void Uefi_SetVariablesDirectory(const char* path) {
  Uefi::SetVariablesDirectory(path ? path : Uefi::kDefaultVariablesDirectory);
}
