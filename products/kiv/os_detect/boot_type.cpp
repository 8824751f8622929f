#include "products/kiv/os_detect/boot_type.h"

#include "common/text.h"
#include "file/file.h"
#include "grub_parser/uefi/bootvars/boot_entries.h"
#include "products/kiv/kiv_api/os_type.h"
#include "products/kiv/os_enum/common.h"

namespace kiv {

namespace boot_type_cpp { namespace {
constexpr int kFsFat32 = 13;
} }  // namespace boot_type_cpp

Common::Error CheckBiosBootability(const os_info&, bool& bootable) {
  bootable = true;
  return Common::Error();
}

Common::Error CheckUefiBootability(const os_info& os, bool& bootable) {
  bootable = false;
  if (!kiv_api::IsOsTypeWinnt(os.GetType())) return Common::Error(COMMON_LOCATION, kKivNotWinnt);
  std::unique_ptr<rio_dir> system;
  if (Common::Error error = OpenSystemDirectory(os, system); error.Failed()) return error;
  std::unique_ptr<rio_dir> boot = OpenExistentDir(system.get(), Common::Utf8ToWString("Boot"));
  std::unique_ptr<rio_dir> efi = boot ? OpenExistentDir(boot.get(), Common::Utf8ToWString("EFI")) : nullptr;
  bootable = efi != nullptr;
  return Common::Error();
}

Common::Error CheckBootType(const os_info& os, bool& uefi) {
  uefi = false;
  bool bootable = false;
  if (Common::Error error = CheckUefiBootability(os, bootable); error.Failed()) return error;
  const partition_info* boot = os.GetBootPartition();
  uefi = bootable && boot && static_cast<int>(boot->GetFsType()) == boot_type_cpp::kFsFat32;
  return Common::Error();
}

Common::Error CheckCurrentOsBootType(const computer_info& computer, bool& uefi) {
  uefi = false;
  std::unique_ptr<os_info> live = DetectLiveWindows(&computer);
  if (live && CheckBootType(*live, uefi).IsSuccess()) return Common::Error();
  uefi = Uefi::IsUefiEnabled();
  return Common::Error();
}

std::unique_ptr<os_info> DetectLiveWindows(const computers_workspace*) { return nullptr; }
std::unique_ptr<os_info> DetectLiveWindows(const computer_info*) { return nullptr; }

}  // namespace kiv
