#include "restore/aw/bootability/grub_fixup.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "common/text_table.h"
#include "file/file_error.h"
#include "products/kiv/cfg_os/grub_supp/grub_partition_helper.h"
#include "products/kiv/os_enum/partition_helper.h"
#include "restore/aw/bootability/fstab_fixup.h"
#include "restore/aw/bootability/kernel_version.h"

namespace RestoreAnywhere {

const char* const kOldKernelThreshold = "2.6.18";

namespace grub_fixup_cpp { namespace {

const char* const kDevPrefix = "/dev/";
const char* const kLabelPrefix = "LABEL=";
const char* const kUuidPrefix = "UUID=";
const char* const kLvmOptions[] = {"rd_NO_LVM", "rd_NO_LVM.vg", "rd_LVM_LV", "rd_NO_LVMCONF"};

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void Inform(const Common::WString& text) { Common::Event(Common::kEventInformation, kModule, 0, text.c_str()); }

PartitionMapping::Info FindByValue(const std::string& value, const PartitionMapping& mapping) {
  if (StartsWith(value, kLabelPrefix)) return mapping.FindNewPartitionByLabel(value.substr(6));
  if (StartsWith(value, kUuidPrefix)) return mapping.FindNewPartitionByUuid(value.substr(5));
  return nullptr;
}

std::unique_ptr<ri_file> OpenOnBoot(rio_dir& root, const std::string& grubPath) {
  std::string path = kiv::RemoveGrubDevice(grubPath);
  while (!path.empty() && path[0] == '/') path.erase(0, 1);
  if (path.empty()) return nullptr;
  std::unique_ptr<ri_file> file = kiv::ResolveSymlink(&root, &root, Common::Utf8ToWString(path));
  (void)root.GetError();
  return file;
}

} }  // namespace grub_fixup_cpp

bool GrubRootOnBootPartition(const BootEntry& entry, const kiv::partition_info& partition) {
  const PartitionLocation location = entry.GetLocation();
  std::unique_ptr<kiv::disk_info> disk = partition.GetOwner();
  if (!disk || disk->GetBiosNumber() != 0x80) return false;
  return location.disk == 0 && location.partition + 1 == partition.GetNumber(static_cast<number_order>(0));
}

bool BootsAKeptSystem(const BootEntry& entry, const PartitionMapping& mapping) {
  const std::string root = entry.GetRoot();
  if (root.empty()) return false;
  PartitionMapping::Info found = grub_fixup_cpp::StartsWith(root, grub_fixup_cpp::kDevPrefix) ? mapping.FindNewPartitionByDevicePath(root)
                                                              : grub_fixup_cpp::FindByValue(root, mapping);
  return found && found->IsKept();
}

void PatchGrubRootSearch(BootEntry& entry, const PartitionMapping& mapping, RewriteNeed* need) {
  const RootSearch search = entry.GetRootSearch();
  // A file is found on whichever volume holds it now.
  if (search.kind != RootSearch::kUuid && search.kind != RootSearch::kLabel) return;
  const bool byUuid = search.kind == RootSearch::kUuid;
  const std::string text = (byUuid ? grub_fixup_cpp::kUuidPrefix : grub_fixup_cpp::kLabelPrefix) + search.key;
  PartitionMapping::Info found = byUuid ? mapping.FindNewPartitionByUuid(search.key) : mapping.FindNewPartitionByLabel(search.key);
  if (!found) {
    Common::Event(Common::kEventWarning,
                  MakeFormattedError(COMMON_LOCATION, kUnknownDevice, TEXT_UNKNOWN_DEVICE_FOR_MAPPING, text));
    return;
  }
  std::string fresh = byUuid ? found->GetUuid() : Common::WStringToUtf8(found->GetLabel());
  if (fresh.empty()) return;
  // GRUB compares UUIDs without regard to case.
  auto same = [&](const std::string& a, const std::string& b) {
    if (!byUuid) return a == b;
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  if (same(fresh, search.key)) return;
  const std::string freshText = (byUuid ? grub_fixup_cpp::kUuidPrefix : grub_fixup_cpp::kLabelPrefix) + fresh;
  if (need) need->Note(text);
  if (!entry.SetRootSearchKey(fresh)) {
    Common::Event(Common::kEventWarning, MakeFormattedError(COMMON_LOCATION, kLinuxInvalidBootEntry, TEXT_LINUX_ROOT_SEARCH_LEFT,
                                                            entry.GetTitle(), text, freshText));
    return;
  }
  if (need) need->Changed(DoFormat(TEXT_LINUX_NAME_REPLACED, text, freshText));
  grub_fixup_cpp::Inform(DoFormat(TEXT_LINUX_CHANGE_DEVICE_REFERENCE, text, freshText));
}

void PatchGrubRoot(BootEntry& entry, const PartitionMapping& mapping, const kiv::partition_info& bootPartition,
                   RewriteNeed* need) {
  // A root found by a search has no device to move; the search itself must
  // still find the restored volume.
  if (entry.GetRootSearch().kind != RootSearch::kNone) {
    PatchGrubRootSearch(entry, mapping, need);
    return;
  }
  if (GrubRootOnBootPartition(entry, bootPartition)) return;
  const PartitionLocation location = entry.GetLocation();
  const std::string text = location.ToString();
  PartitionMapping::Info found = mapping.FindNewPartitionByLocation(location);
  if (!found) {
    Common::Event(Common::kEventWarning,
                  MakeFormattedError(COMMON_LOCATION, kUnknownDevice, TEXT_UNKNOWN_DEVICE_FOR_MAPPING, text));
    return;
  }
  const PartitionLocation fresh = found->GetLocation();
  if (fresh.disk == 0xFFFFFFFFu && fresh.partition == 0xFFFFFFFFu) {
    Common::Event(Common::kEventWarning,
                  MakeFormattedError(COMMON_LOCATION, kDeviceMappingInvalid, TEXT_DEVICE_MAPPING_INVALID, text));
    return;
  }
  if (fresh.disk == location.disk && fresh.partition == location.partition) return;
  grub_fixup_cpp::Inform(DoFormat(TEXT_LINUX_CHANGE_DEVICE_REFERENCE, text, fresh.ToString()));
  if (need) {
    need->Note(text);
    need->Changed(DoFormat(TEXT_LINUX_NAME_REPLACED, text, fresh.ToString()));
  }
  entry.SetLocation(fresh);
}

void PatchGrubEntry(BootEntry& entry, const PartitionMapping& mapping, unsigned int kind, bool& resumeChanged,
                    bool oldKernel, PendingLabels* pending, RewriteNeed* need) {
  const std::string value = kind == 0 ? entry.GetRoot() : kind == 1 ? entry.GetResumePath() : std::string();
  if (value.empty()) return;
  PartitionMapping::Info found = grub_fixup_cpp::StartsWith(value, grub_fixup_cpp::kDevPrefix) ? nullptr : grub_fixup_cpp::FindByValue(value, mapping);
  if (!found) {
    if (kind == 0) {
      found = mapping.GetDefaultRootPartition();
    } else {
      const std::list<PartitionMapping::Info> swaps = mapping.GetDefaultSwapPartitions();
      if (!swaps.empty()) found = swaps.front();
    }
  }
  if (!found) {
    Common::Event(Common::kEventWarning,
                  MakeFormattedError(COMMON_LOCATION, kUnknownDevice, TEXT_UNKNOWN_DEVICE_FOR_MAPPING, value));
    return;
  }
  // A name that still finds its volume after the restore is left as it is.
  if (NamesTheSameVolume(value, *found)) return;
  Common::WString label;
  if (kind == 0 && oldKernel) {
    label = found->GetLabel();
    // A label queued for an earlier entry is the partition's label by now.
    if (label.empty() && pending)
      for (const auto& [partition, queued] : *pending)
        if (partition == found) label = queued;
    if (label.empty()) {
      label = GenerateLabelForPartition();
      if (!label.empty()) {
        if (pending)
          pending->emplace_back(found, label);
        else
          (void)found->SetLabel(label);
        grub_fixup_cpp::Inform(DoFormat(TEXT_PARTITION_LABEL_SET, label, found->GetLocation().ToString()));
      }
    }
  }
  const std::string fresh = GetPartitionFSIdentifier(found.get(), label);
  if (fresh == value) return;
  if (need) {
    need->Note(value);
    need->Changed(DoFormat(TEXT_LINUX_NAME_REPLACED, value, fresh));
  }
  grub_fixup_cpp::Inform(DoFormat(TEXT_LINUX_CHANGE_DEVICE_REFERENCE, value, fresh));
  if (kind == 0) {
    entry.SetRoot(fresh);
  } else {
    entry.SetResumePath(fresh);
    resumeChanged = true;
  }
}

Common::Error FixGrubBootability(const kiv::GrubLoader& loader, const PartitionMapping& mapping) {
  PendingLabels pending;
  Common::Error saved;
  try {
    grub_fixup_cpp::Inform(Common::WString(TEXT_LINUX_CHANGE_BOOTLOADER_CONFIG));
    if (kiv::disk_info* disk = loader.GetBootDisk()) {
      if (std::unique_ptr<kiv::computer_info> computer = disk->GetOwner())
        grub_fixup_cpp::Inform(DoFormat(TEXT_LINUX_RESTORE_GRUB_BOOTABILITY_MODE,
                        computer->GetBootType() == kiv::BootTypeUefi ? "UEFI" : "BIOS"));
    }
    kiv::partition_info* boot = loader.GetBootPartition();
    if (!boot) throw Common::Error(COMMON_LOCATION, kNoGrubBootPartition, TEXT_UNABLE_FIND_GRUB_BOOT_PARTITION);

    // One mount serves the kernels and the menu, so that nothing else holds
    // the volume while the menu is written.
    std::unique_ptr<rio_dir> root = boot->MountRootFolder();
    const std::string configPath = loader.GetBootConfigPath();
    if (!root || !grub_fixup_cpp::OpenOnBoot(*root, configPath))
      throw Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    std::unique_ptr<LinuxBoot> config = LinuxBoot::Create(*root, Common::Utf8ToWString(configPath));

    bool oldKernel = false;
    bool resumeChanged = false;
    RewriteNeed need;
    for (auto it = config->GetBootEntries(); it->IsValid(); it->Next()) {
      std::shared_ptr<BootEntry> entry = it->Current();
      grub_fixup_cpp::Inform(DoFormat(TEXT_LINUX_PROCESS_BOOTLOADER_ENTRY, entry->GetTitle()));
      // An entry that boots a system the restore left in place is that
      // system's own: its root and arguments still hold.
      if (BootsAKeptSystem(*entry, mapping)) continue;
      PatchGrubRoot(*entry, mapping, *boot, &need);
      {
        std::unique_ptr<ri_file> kernel = grub_fixup_cpp::OpenOnBoot(*root, entry->GetKernelFileName());
        if (kernel && !kernel->IsErrorPending()) {
          if (!CompareKernelVersion(GetKernelVersion(*kernel), kOldKernelThreshold)) oldKernel = true;
        } else {
          grub_fixup_cpp::Inform(DoFormat(TEXT_TYPE_BOOT_PART_NOT_CONTAINS_KERNEL, entry->GetKernelFileName()));
        }
      }
      for (const char* option : grub_fixup_cpp::kLvmOptions) {
        if (!entry->IsKernelOption(option)) continue;
        entry->DeleteKernelOption(option);
        need.Note(option);
        need.Changed(DoFormat(TEXT_LINUX_KERNEL_OPTION_DROPPED, option, entry->GetTitle()));
        grub_fixup_cpp::Inform(DoFormat(TEXT_DELETE_KERNEL_OPTION, option, entry->GetTitle()));
      }
      PatchGrubEntry(*entry, mapping, 0, resumeChanged, oldKernel, &pending, &need);
      PatchGrubEntry(*entry, mapping, 1, resumeChanged, oldKernel, &pending, &need);
    }
    if (resumeChanged) grub_fixup_cpp::Inform(Common::WString(TEXT_RESUME_NEED_ANYFIT_OPTIONS));
    saved = config->Save();
    std::string file = kiv::RemoveGrubDevice(configPath);
    while (!file.empty() && file[0] == '/') file.erase(0, 1);
    const std::string volume = "/dev/" + kiv::PartitionHelper::Create(*boot)->GetLinuxDeviceName();
    if (!saved.Failed()) ReportChangedFile(file, volume, need);
    if (saved.Failed()) {
      const Common::Error outcome = ReadOnlyOutcome(saved, file, volume, need);
      if (outcome.IsSuccess()) {
        // Nothing the system needs was left out: the queued labels stay
        // unwritten with the menu that would have named them.
        return outcome;
      }
      if (outcome.GetCode() == kReadOnlyNeeded) return outcome;
      // Any other refusal (a full volume) names them too, as the fstab's
      // does, the save's own error as the cause. Every edit of the menu
      // is one the system needs, so a failed save always has its name.
      if (need.needed) {
        Common::Error refused = MakeFormattedError(COMMON_LOCATION, kGrubFixFailed, TEXT_LINUX_WRITE_FAILED_NEEDED, file,
                                                   volume, need.name);
        refused.AddSuberror(saved);
        return refused;
      }
    }
  } catch (const Common::Error& cause) {
    Common::Error error(COMMON_LOCATION, kGrubFixFailed, TEXT_LINUX_ERROR_BOOTLOADER);
    error.AddSuberror(cause);
    return error;
  }
  // The menu's volume is released by now; only a saved menu names them.
  if (!saved.Failed())
    for (auto& [partition, label] : pending) (void)partition->SetLabel(label);
  return saved;
}

}  // namespace RestoreAnywhere
