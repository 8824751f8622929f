// The registry repair of the boot restore finds the Windows installations
// of a computer through the detection here; the boot restore's library
// cannot call it directly, as the detection builds on that library.

#include "products/kiv/os_detect/windows_installations.h"

#include "products/kiv/cfg_os/registry_fix.h"
#include "products/kiv/kiv_api/os_type.h"
#include "products/kiv/os_detect/os_iterator.h"

namespace kiv {
namespace windows_installations_cpp { namespace {

std::vector<WindowsInstallation> ListWindowsInstallations(const computer_info& computer) {
  std::vector<WindowsInstallation> found;
  std::unique_ptr<os_iterator> it = GetOsIterator(&computer);
  for (; it && it->IsValid(); it->Next()) {
    const os_info* os = it->GetOs();
    if (!os || !kiv_api::IsOsTypeWinnt(os->GetType()) || !os->GetSystemPartition()) continue;
    found.push_back({os->GetSystemPartition()->Clone(), os->GetSystemRoot()});
  }
  return found;
}

[[maybe_unused]] const bool g_installed = InstallWindowsInstallationLister();

} }  // namespace windows_installations_cpp

bool InstallWindowsInstallationLister() {
  static const bool installed = [] {
    SetWindowsInstallationLister(windows_installations_cpp::ListWindowsInstallations);
    return true;
  }();
  return installed;
}

}  // namespace kiv
