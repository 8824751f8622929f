#include "products/kiv/os_detect/os_for_backup.h"

#include <cstdio>
#include <memory>

#include "da_api/da_interface.h"
#include "da_api/da_property.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "file/file.h"
#include "file/filesys/mount_function.h"
#include "products/kiv/kiv_da/da1.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/os_detect/os_iterator.h"
#include "products/kiv/os_enum/reg_utils.h"

namespace kiv {

namespace os_for_backup_cpp { namespace {

// The current partition goes first, so that it comes back last: the
// detection makes other partitions current, and the position a caller reads
// is that of its current partition.
constexpr da_property kSaved[] = {prop_id,    prop_archive_pit_cur, prop_computer,    prop_cur_disk,
                                  prop_begin, prop_sort_letters,    prop_sort_numbers};

unsigned long long EngineId(const partition_info* partition) {
  const auto* engine = dynamic_cast<const da1_partition_info*>(partition);
  return engine ? engine->Handle() : 0;
}

void ReleaseDiskResources(unsigned long long computerId) {
  da_computer* classic = GetComputerById(static_cast<unsigned int>(computerId));
  if (!classic) return;
  for (stddisk* disk = classic->GetDisks().GetFirst(); disk; disk = disk->GetNext()) disk->ReleaseResources();
}

} }  // namespace os_for_backup_cpp

void PushDaProperties() {
  for (da_property p : os_for_backup_cpp::kSaved) (void)DaSetProperty(prop_push, p);
}

void PopDaProperties() {
  for (auto p = std::rbegin(os_for_backup_cpp::kSaved); p != std::rend(os_for_backup_cpp::kSaved); ++p) (void)DaSetProperty(prop_pop, *p);
}

void DetectOperatingSystems(unsigned long long computer, unsigned long long pit, std::list<operating_system>& out) {
  da1_object_creator_impl& creator = da1_object_creator_impl::Instance();
  if (std::unique_ptr<computer_info> model = creator.CreateComputer(computer)) {
    std::unique_ptr<pit_identifier> pitId;
    if (pit != kNoPointInTime) pitId = creator.CreatePitIdentifier(computer, pit);
    for (std::unique_ptr<os_iterator> it = GetOsIterator(model.get(), pitId.get()); it && it->IsValid(); it->Next()) {
      const os_info* os = it->GetOs();
      if (!os) continue;
      operating_system record;
      record.name = os->GetName();
      record.boot_partition = os_for_backup_cpp::EngineId(os->GetBootPartition());
      record.system_partition = os_for_backup_cpp::EngineId(os->GetSystemPartition());
      record.system_root = os->GetSystemRoot();
      record.os_type = os->GetType();
      out.push_back(std::move(record));
    }
  }
  // The detection leaves the disks holding what it opened on them.
  os_for_backup_cpp::ReleaseDiskResources(computer);
}

}  // namespace kiv

namespace os_for_backup_cpp { namespace {

// The point in time of the computer the engine has current.
unsigned long long CurrentPointInTime() {
  return DaGetProperty(prop_computer_archive) ? DaGetProperty(prop_disk_archive_pit) : kNoPointInTime;
}

struct SavedProperties {
  SavedProperties() { kiv::PushDaProperties(); }
  ~SavedProperties() { kiv::PopDaProperties(); }
  SavedProperties(const SavedProperties&) = delete;
  SavedProperties& operator=(const SavedProperties&) = delete;
};

} }  // namespace os_for_backup_cpp

void DetectOperatingSystemsOnComputer(unsigned long long computer, unsigned long long pit,
                                      std::list<operating_system>& out) {
  os_for_backup_cpp::SavedProperties saved;
  kiv::DetectOperatingSystems(computer, pit, out);
}

void DetectOperatingSystemsOnComputer(unsigned long long computer, std::list<operating_system>& out) {
  os_for_backup_cpp::SavedProperties saved;
  kiv::DetectOperatingSystems(computer, kNoPointInTime, out);
}

void DetectOperatingSystemsOnComputerContainsPartition(unsigned long long partition, std::list<operating_system>& out) {
  os_for_backup_cpp::SavedProperties saved;
  (void)DaSetProperty(prop_id, partition);
  kiv::DetectOperatingSystems(DaGetProperty(prop_computer), os_for_backup_cpp::CurrentPointInTime(), out);
}

void DetectOperatingSystemsOnComputerContainsDisk(unsigned long long disk, std::list<operating_system>& out) {
  os_for_backup_cpp::SavedProperties saved;
  (void)DaSetProperty(prop_cur_disk, disk);
  kiv::DetectOperatingSystems(DaGetProperty(prop_computer), os_for_backup_cpp::CurrentPointInTime(), out);
}

bool IsWinntServer(unsigned long long partition, const unsigned short* systemRoot) {
  if (!systemRoot) return false;
  // The default mode reads through the system's own mount where there is
  // one; a driver-only mount would lock and take away a volume in use.
  std::unique_ptr<rio_dir> root(MountFileSystemFunction::Default().Mount(
      static_cast<unsigned int>(partition), MountFileSystemFunction::MountMode::Default));
  if (!root) return false;
  bool server = false;
  {
    std::unique_ptr<rio_dir> config = kiv::OpenRegistryDir(root.get(), Common::WString(systemRoot));
    kiv::RegKeyPtr hive = config ? kiv::OpenRegistryKey(config.get(), Common::Utf8ToWString("system").c_str(), true)
                                 : nullptr;
    kiv::RegKeyPtr controlSet;
    Common::WString type;
    if (hive && kiv::OpenCurrentControlSetKey(hive.get(), controlSet).IsSuccess() &&
        kiv::ReadStringValue(controlSet.get(), Common::Utf8ToWString("Control\\ProductOptions"),
                             Common::Utf8ToWString("ProductType"), type)
            .IsSuccess())
      server = type == Common::Utf8ToWString("ServerNT") || type == Common::Utf8ToWString("LanmanNT");
  }
  kiv::ReleaseRootFolder(root);
  return server;
}
