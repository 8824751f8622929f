// The backup's system finder (processor/backup/os_detection.h), installed
// when the program is loaded: the first detected system whose boot and
// system partitions the backup takes.

#include "common/error.h"
#include "processor/backup/os_detection.h"
#include "products/kiv/kiv_api/os_type.h"
#include "products/kiv/kiv_da/da1.h"
#include "products/kiv/os_detect/os_for_backup.h"
#include "products/kiv/os_detect/os_info_context.h"
#include "products/kiv/os_detect/os_iterator.h"

namespace kiv {

namespace backup_system_finder_cpp { namespace {

// 0 for a partition that is not the engine's.
unsigned long long EnginePartitionId(const partition_info* partition) {
  const auto* engine = dynamic_cast<const da1_partition_info*>(partition);
  return engine ? engine->Handle() : 0;
}

bool FindFirstSystem(const std::set<unsigned long long>& partitions, DaProcessor::DetectedSystem& found) {
  std::unique_ptr<computers_workspace> workspace = GetDa1ComputersWorkspace();
  if (!workspace) return false;
  for (std::unique_ptr<computer_iterator> computers = workspace->GetIterator(); computers && computers->IsValid();
       computers->Next()) {
    std::unique_ptr<computer_info> computer = computers->GetObject();
    if (!computer) continue;
    for (std::unique_ptr<os_iterator> systems = GetOsIterator(computer.get()); systems && systems->IsValid();
         systems->Next()) {
      const os_info* os = systems->GetOs();
      if (!os || !os->GetBootPartition() || !os->GetSystemPartition()) continue;
      const unsigned long long system = EnginePartitionId(os->GetSystemPartition());
      const unsigned long long boot = EnginePartitionId(os->GetBootPartition());
      if (partitions.count(system) == 0 || partitions.count(boot) == 0) continue;
      found = DaProcessor::DetectedSystem();
      found.bootPartition = boot;
      found.systemPartition = system;
      found.osType = static_cast<int>(os->GetType());
      const OsInfoContext context(OsInfoContext::kNone);
      found.architecture = context.GetSystemPlatform(*os);
      unsigned int major = 0;
      unsigned int minor = 0;
      if (kiv_api::GetWindowsVersion(os->GetType(), major, minor)) {
        found.versionKnown = true;
        found.versionMajor = static_cast<int>(major);
        found.versionMinor = static_cast<int>(minor);
      }
      found.serverPlatform = IsWinntServer(system, os->GetSystemRoot().c_str());
      return true;
    }
  }
  return false;
}

const bool g_installed = [] {
  DaProcessor::InstalledOsDetection().findSystem = [](const std::set<unsigned long long>& partitions,
                                                      DaProcessor::DetectedSystem& found) {
    // A disk the detection cannot read describes no system; the backup
    // goes on without a machine record.
    try {
      return FindFirstSystem(partitions, found);
    } catch (const Common::Error&) {
      return false;
    }
  };
  return true;
}();

} }  // namespace backup_system_finder_cpp

}  // namespace kiv
