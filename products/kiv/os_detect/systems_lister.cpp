// The detection fills the property interface's systems seam at load, so
// that the layers below it (the snapshot restore) learn the systems of an
// archive without including it.

#include <list>
#include <vector>

#include "da_api/systems_seam.h"
#include "products/kiv/kiv_api/os_type.h"
#include "products/kiv/os_detect/os_for_backup.h"

namespace {

void ListDetectedSystems(unsigned long long computer, unsigned long long pit, std::vector<DaDetectedSystem>& out) {
  std::list<operating_system> systems;
  DetectOperatingSystemsOnComputer(computer, pit, systems);
  for (const operating_system& system : systems) {
    DaDetectedSystem detected;
    detected.bootPartition = system.boot_partition;
    detected.systemPartition = system.system_partition;
    detected.systemRoot = system.system_root;
    detected.osType = system.os_type;
    detected.windowsNt = kiv_api::IsOsTypeWinnt(static_cast<kiv_api::os_type>(system.os_type));
    out.push_back(detected);
  }
}

[[maybe_unused]] const bool g_systemsListerInstalled = [] {
  kiv::InstallSystemsLister();
  return true;
}();

}  // namespace

void kiv::InstallSystemsLister() { DaSetSystemsLister(&ListDetectedSystems); }
