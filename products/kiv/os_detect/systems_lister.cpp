// The detection lists the systems of an archive to the operations below it
// (the snapshot restore) through their seam, filled at load.

#include <list>
#include <vector>

#include "processor/backup/os_detection.h"
#include "products/kiv/kiv_api/os_type.h"
#include "products/kiv/os_detect/os_for_backup.h"

namespace systems_lister_cpp { namespace {

void ListDetectedSystems(unsigned long long computer, unsigned long long pit,
                         std::vector<DaProcessor::DetectedSystem>& out) {
  std::list<operating_system> systems;
  DetectOperatingSystemsOnComputer(computer, pit, systems);
  for (const operating_system& system : systems) {
    DaProcessor::DetectedSystem detected;
    detected.bootPartition = system.boot_partition;
    detected.systemPartition = system.system_partition;
    detected.systemRoot = system.system_root;
    detected.osType = static_cast<int>(system.os_type);
    detected.windowsNt = kiv_api::IsOsTypeWinnt(static_cast<kiv_api::os_type>(system.os_type));
    out.push_back(detected);
  }
}

[[maybe_unused]] const bool g_systemsListerInstalled = [] {
  kiv::InstallSystemsLister();
  return true;
}();

} }  // namespace systems_lister_cpp

void kiv::InstallSystemsLister() { DaProcessor::InstalledOsDetection().listSystems = &systems_lister_cpp::ListDetectedSystems; }
