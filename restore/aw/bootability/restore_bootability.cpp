#include "restore/aw/bootability/restore_bootability.h"

#include <set>

#include "common/text_table.h"
#include "common/trace.h"
#include "products/kiv/cfg_os/winboot.h"
#include "products/kiv/os_enum/partition_helper.h"
#include "restore/aw/bootability/dispatched_computer.h"
#include "restore/aw/bootability/helpers.h"
#include "restore/aw/bootability/loader_walkers.h"
#include "restore/aw/bootability/partition_mapping.h"

namespace RestoreAnywhere {

namespace {

constexpr char kUuidCheck[] = "the duplicate-UUID check";
constexpr int kFsTypeLinuxSwap = 15;

void SendInformation(const unsigned short* text) { Common::Event(Common::kEventInformation, kModule, 0, text); }

Common::Error Wrapped(unsigned int code, const unsigned short* text, const Common::Error& cause) {
  Common::Error error(COMMON_LOCATION, code, text);
  error.AddSuberror(cause);
  return error;
}

void CheckUuids(kiv::computer_info* computer, Failures& failures) {
  if (!computer) return;
  try {
    FsUuidIndex index;
    if (CreateMappingPartitionToUuid(index, *computer) && FindPartWithEqualUuid(index)) {
      Common::Event(Common::kEventWarning,
                    MakeFormattedError(COMMON_LOCATION, kEqualUuid, TEXT_FIND_EQUAL_UUID, 0));
    }
  } catch (const Common::Error& error) {
    failures.Add(kUuidCheck, Common::WString(), error);
  } catch (const std::exception& error) {
    failures.Add(kUuidCheck, Common::WString(), error);
  }
}

}  // namespace

bool CreateMappingPartitionToUuid(FsUuidIndex& fsUuidIndex, const kiv::computer_info& computer) {
  std::unique_ptr<kiv::disk_iterator> disks = computer.GetIterator();
  if (!disks) return false;
  for (; disks->IsValid(); disks->Next()) {
    std::unique_ptr<kiv::disk_info> disk = disks->GetObject();
    if (!disk) return false;
    std::unique_ptr<kiv::partition_iterator> partitions = disk->GetIterator();
    if (!partitions) return false;
    for (; partitions->IsValid(); partitions->Next()) {
      std::shared_ptr<kiv::partition_info> partition = partitions->GetObject();
      if (!partition) continue;
      std::unique_ptr<kiv::PartitionHelper> helper = kiv::PartitionHelper::Create(*partition);
      fsUuidIndex.emplace(helper->GetFSUuid(), partition);
    }
  }
  return true;
}

bool FindPartWithEqualUuid(const FsUuidIndex& fsUuidIndex) {
  // A multimap keeps equal keys in insertion order and its keys sorted.
  bool found = false;
  for (auto it = fsUuidIndex.begin(); it != fsUuidIndex.end(); it = fsUuidIndex.upper_bound(it->first)) {
    if (it->first.empty() || fsUuidIndex.count(it->first) < 2) continue;
    if (static_cast<int>(it->second->GetFsType()) == kFsTypeLinuxSwap) continue;
    Common::Event(Common::kEventWarning,
                  MakeFormattedError(COMMON_LOCATION, kEqualUuid, TEXT_PARTITION_EQUAL_UUID, it->first));
    found = true;
  }
  return found;
}

Common::Error RestoreLinuxBootability(const DiskMap& disks, const PartitionMap& partitions,
                                      kiv::computer_info* computer, const GrubFactories& factories) {
  Failures failures;
  Common::Error left;
  try {
    CheckUuids(computer, failures);

    const MappedObjectsFinder finder(disks, partitions);
    const std::shared_ptr<PartitionMapping> mapping = PartitionMapping::Create(partitions);

    // The first walk sees only what the restore placed: a kept partition
    // paired with itself, and the disk holding only such, keep their GRUB.
    const std::shared_ptr<PartitionsDispatcher> dispatcher = PartitionsDispatcher::Create();
    bool placed = false;
    for (const auto& [restored, earlier] : partitions) {
      if (!restored || !earlier) continue;
      if (!finder.OverwrittenPartitions().Contains(ComparableObject<Partition>(restored))) continue;
      dispatcher->AddPartition(restored);
      placed = true;
    }
    if (placed) {
      const std::shared_ptr<kiv::computer_info> view = GetDispatchedComputer(*dispatcher);
      GrubActivator activator(finder, *mapping, failures, factories);
      ProcessComputer(*view, activator);
    } else {
      // Nothing placed: the computer is still found through the pairs.
      for (const auto& [restored, earlier] : partitions)
        if (restored && earlier) dispatcher->AddPartition(restored);
    }

    dispatcher->AddRestObjects();
    const std::shared_ptr<kiv::computer_info> view = GetDispatchedComputer(*dispatcher);
    OSActivator osActivator(finder, *mapping, failures, factories);
    ProcessComputer(*view, osActivator);
    for (const std::shared_ptr<kiv::GrubLoader>& loader : osActivator.Loaders()) osActivator.FixGrubOSes(loader);
  } catch (const Common::Error& error) {
    left = error;
  } catch (const std::exception& error) {
    left = Common::Error(COMMON_LOCATION, kLinuxPatcherFailed, error.what());
  }
  return failures.ToError(left);
}

Common::Error RestoreBootability(const DiskMap& disks, const PartitionMap& partitions, kiv::computer_info* computer,
                                 const GrubFactories& factories) {
  try {
    SendInformation(TEXT_START_PATCHER_BOOTABILITY);
    Common::Error error = RestoreLinuxBootability(disks, partitions, computer, factories);
    if (error.Failed()) throw error;
    SendInformation(TEXT_FINISH_PATCHER_BOOTABILITY);
    return Common::Error();
  } catch (const Common::Error& error) {
    return Wrapped(kPatchBootabilityFailed, TEXT_ERROR_PATCH_BOOTABILITY, error);
  } catch (const std::exception& error) {
    return Wrapped(kPatchBootabilityFailed, TEXT_ERROR_PATCH_BOOTABILITY,
                   Common::Error(COMMON_LOCATION, kLinuxPatcherFailed, error.what()));
  }
}

namespace {

// The boot restore's Linux step from the time the library is loaded.
const bool g_installed = [] {
  kiv::SetLinuxBootabilityRepair(
      [](const kiv::disk_correspondence& disks, const kiv::partition_correspondence& partitions,
         kiv::computer_info* computer) { return RestoreBootability(disks, partitions, computer); });
  return true;
}();

}  // namespace

}  // namespace RestoreAnywhere
