// The operating systems a backup's source rules ask about: the running
// Windows' system and boot partitions on the local computer, those of each
// Windows found on an emulated one, and the names an emulated computer's
// own systems give its disks and volumes.

#include <list>
#include <memory>

#include "common/text.h"
#include "processor/backup/os_detection.h"
#include "da_api/da_interface.h"
#include "products/kiv/kiv_api/os_type.h"
#include "products/kiv/kiv_da/da1.h"
#include "products/kiv/os_detect/boot_type.h"
#include "products/kiv/os_detect/os_for_backup.h"
#include "products/kiv/os_detect/os_info_context.h"
#include "products/kiv/os_detect/os_iterator.h"
#include "products/kiv/os_enum/device_names.h"

namespace backup_os_names_cpp { namespace {

using NameMap = DaProcessor::OsNameMap;

unsigned long long DaGet(da_property property) { return DaGetProperty(property); }
void DaSet(da_property property, unsigned long long value) { DaSetProperty(property, value); }

// The engine's selection, given back at the end of the scope.
class CurrentSection {
 public:
  CurrentSection() { kiv::PushDaProperties(); }
  ~CurrentSection() { kiv::PopDaProperties(); }
  CurrentSection(const CurrentSection&) = delete;
  CurrentSection& operator=(const CurrentSection&) = delete;
};

void MakeCurrentByStrid(const Common::WString& strid) {
  Processor::String text(strid);
  DaSet(prop_strid, reinterpret_cast<unsigned long long>(text.getTerminatedBuffer()));
}

void VolumeRule(unsigned int rule, std::set<unsigned long long>& volumes) {
  if ((rule & 3) == 0) return;
  if (DaGet(prop_computer_local) != 0) {
    std::unique_ptr<kiv::computers_workspace> workspace = kiv::GetDa1ComputersWorkspace();
    std::unique_ptr<kiv::os_info> windows = kiv::DetectLiveWindows(workspace.get());
    if (!windows) return;
    const CurrentSection section;
    auto add = [&](const kiv::partition_info* partition) {
      if (!partition) return;
      MakeCurrentByStrid(partition->GetStrid());
      if (DaGet(prop_error) == 0 && DaGet(prop_holder) != 0) volumes.insert(DaGet(prop_id));
    };
    if (rule & 1) add(windows->GetSystemPartition());
    if (rule & 2) add(windows->GetBootPartition());
    return;
  }
  if (DaGet(prop_computer_emulated) == 0) return;
  std::list<operating_system> systems;
  DetectOperatingSystemsOnComputer(DaGet(prop_computer), systems);
  for (const operating_system& os : systems) {
    if (!kiv_api::IsOsTypeWinnt(static_cast<kiv_api::os_type>(os.os_type))) continue;
    if ((rule & 1) && os.system_partition != 0) volumes.insert(os.system_partition);
    if ((rule & 2) && os.boot_partition != 0) volumes.insert(os.boot_partition);
  }
}

void Names(unsigned long long computer, NameMap& mountPoints, NameMap& diskNames, NameMap& volumeNames) {
  std::unique_ptr<kiv::computer_info> model;
  try {
    model = kiv::da1_object_creator_impl::Instance().CreateComputer(computer);
  } catch (const Common::Error&) {
    return;
  }
  if (!model) return;
  const CurrentSection section;
  try {
    const kiv::OsInfoContext context(kiv::OsInfoContext::kReadOnly);
    for (std::unique_ptr<kiv::os_iterator> systems = kiv::GetOsIterator(model.get()); systems && systems->IsValid();
         systems->Next()) {
      const kiv::os_info* os = systems->GetOs();
      if (!os) continue;
      const bool unix = kiv_api::IsOsTypeUnix(os->GetType());
      const bool winnt = kiv_api::IsOsTypeWinnt(os->GetType());
      for (std::unique_ptr<kiv::disk_iterator> disks = model->GetIterator(); disks && disks->IsValid(); disks->Next()) {
        std::unique_ptr<kiv::disk_info> disk = disks->GetObject();
        if (!disk) continue;
        if (unix) {
          MakeCurrentByStrid(disk->GetStrid());
          if (DaGet(prop_error) == 0 && DaGet(prop_cur_disk) != 0)
            diskNames.emplace(DaGet(prop_cur_disk),
                              Processor::String::FromUtf8(kiv::GetApproximateDeviceLinuxName(disk.get())));
        }
        for (std::unique_ptr<kiv::partition_iterator> parts = disk->GetIterator(); parts && parts->IsValid();
             parts->Next()) {
          std::unique_ptr<kiv::partition_info> partition = parts->GetObject();
          if (!partition || (!unix && !winnt)) continue;
          MakeCurrentByStrid(partition->GetStrid());
          if (DaGet(prop_error) != 0 || DaGet(prop_holder) == 0) continue;
          const unsigned long long id = DaGet(prop_id);
          if (winnt) {
            const Common::WString name = context.GetVolumeDirName(*os, partition.get());
            if (!name.empty()) mountPoints.emplace(id, Processor::String(name));
          } else {
            volumeNames.emplace(
                id, Processor::String::FromUtf8(kiv::GetApproximateDeviceLinuxName(partition.get())));
          }
        }
      }
    }
  } catch (const Common::Error&) {
    // A model that cannot be walked names nothing more; what was found
    // stands.
  }
}

const bool installed = [] {
  DaProcessor::OsDetection& detection = DaProcessor::InstalledOsDetection();
  detection.volumeRule = &VolumeRule;
  detection.names = &Names;
  return true;
}();

} }  // namespace backup_os_names_cpp
