#include "restore/aw/bootability/fstab_fixup.h"

#include "common/text_table.h"
#include "file/file_error.h"
#include "products/kiv/cfg_os/winboot.h"

namespace RestoreAnywhere {

bool FixRecord(rio_dir& /*root*/, const PartitionMapping& mapping, FstabConfig::Record& record,
               std::list<PartitionMapping::Info>& swaps, RewriteNeed* need) {
  const FSSpecHelper spec(record.spec);
  PartitionMapping::Info found;
  switch (spec.GetType()) {
    case FSSpecHelper::SpecName:
    case FSSpecHelper::SpecNetwork:
      return false;
    case FSSpecHelper::SpecDiskByLabel:
    case FSSpecHelper::SpecLabel:
      found = mapping.FindNewPartitionByLabel(spec.GetLabel());
      break;
    case FSSpecHelper::SpecDiskByUuid:
    case FSSpecHelper::SpecUuid:
      found = mapping.FindNewPartitionByUuid(spec.GetUuid());
      break;
    case FSSpecHelper::SpecDevicePath:
      // A device the restore placed is known by its earlier name: a record
      // of a volume without a role of its own (an ESP at /boot/efi) keeps
      // its check instead of losing it as an unknown device.
      found = mapping.FindNewPartitionByDevicePath(record.spec);
      if (found) swaps.remove(found);
      break;
    case FSSpecHelper::SpecUnknown:
      Common::Event(Common::kEventWarning,
                    MakeFormattedError(COMMON_LOCATION, kFsSpecUnknown, TEXT_FS_SPEC_UNKNOWN, record.spec));
      break;
    default:
      break;
  }
  if (!found) {
    const std::string& at = record.mountPoint;
    // fstab(5) writes "none" (or anything) as the mount point of swap; the
    // type is what makes a swap record.
    if (record.type == "swap" || at == "swap") {
      if (!swaps.empty()) {
        found = swaps.front();
        swaps.pop_front();
      }
    } else if (at == "/") {
      found = mapping.GetDefaultRootPartition();
    } else if (at == "/boot") {
      found = mapping.GetDefaultBootPartition();
    } else if (at == "/home") {
      found = mapping.GetDefaultHomePartition();
    } else if (at == "/var") {
      found = mapping.GetDefaultVarPartition();
    } else if (at == "/usr") {
      found = mapping.GetDefaultUsrPartition();
    }
  }
  if (found) {
    // A name that still finds its volume after the restore (its label or
    // UUID, a device whose number did not change) is the system's own and
    // stays as it is.
    if (NamesTheSameVolume(record.spec, *found)) return false;
    const std::string fresh = GetPartitionFSIdentifier(found.get(), Common::WString());
    if (fresh == record.spec) return false;
    if (need) {
      need->Note(record.spec);
      // A record that names the swap by something it lacks: its header is
      // kept as stored, so the record takes the form that needs nothing of it.
      const bool byDevice = found->GetPartitionType() == PartitionInfo::Swap && fresh.rfind("/dev/", 0) == 0;
      need->Changed(DoFormat(byDevice ? TEXT_LINUX_SWAP_NAMED_BY_DEVICE : TEXT_LINUX_NAME_REPLACED, record.spec, fresh));
    }
    Common::Event(Common::kEventInformation, kModule, 0,
                  DoFormat(TEXT_LINUX_CHANGE_DEVICE_REFERENCE, record.spec, fresh).c_str());
    record.spec = fresh;
    return true;
  }
  if (record.pass != 0) {
    Common::Event(Common::kEventWarning,
                  MakeFormattedError(COMMON_LOCATION, kUnknownDevice, TEXT_DISABLING_UNKNOWN_DEVICE, record.spec));
    if (need) {
      need->Note(record.spec);
      need->Changed(DoFormat(TEXT_LINUX_CHECK_SWITCHED_OFF, record.spec));
    }
    record.pass = 0;
    return true;
  }
  Common::Event(Common::kEventWarning,
                MakeFormattedError(COMMON_LOCATION, kUnknownDevice, TEXT_UNKNOWN_DEVICE_FOR_MAPPING, record.spec));
  return false;
}

void ReportChangedFile(const std::string& file, const std::string& volume, const RewriteNeed& need) {
  if (need.changes.empty()) return;
  std::string changes;
  for (const std::string& change : need.changes) changes += (changes.empty() ? "" : "; ") + change;
  const std::string where = volume.empty() ? std::string("the restored volume") : volume;
  kiv::NoteBootRepairWarning(MakeFormattedError(COMMON_LOCATION, kFileChanged, TEXT_LINUX_FILE_CHANGED, file, where, changes));
}

Common::Error ReadOnlyOutcome(const Common::Error& failure, const std::string& file, const std::string& volume,
                              const RewriteNeed& need) {
  if (failure.IsSuccess() || !failure.Contains(File::kReadOnly)) return failure;
  const std::string where = volume.empty() ? std::string("the restored volume") : volume;
  if (!need.needed) {
    kiv::NoteBootRepairWarning(MakeFormattedError(COMMON_LOCATION, kReadOnlyLeft, TEXT_LINUX_READ_ONLY_LEFT, file, where));
    return Common::Error();
  }
  Common::Error error = MakeFormattedError(COMMON_LOCATION, kReadOnlyNeeded, TEXT_LINUX_READ_ONLY_NEEDED, file, where,
                                           need.name);
  error.AddSuberror(failure);
  return error;
}

Common::Error FixFstabBootability(rio_dir& root, const PartitionMapping& mapping, const std::string& volume) {
  Common::Event(Common::kEventInformation, kModule, 0, TEXT_LINUX_PROCESS_FSTAB);
  try {
    Common::WString path = Common::Utf8ToWString("etc/fstab");
    const unsigned short* name = path.c_str();
    std::unique_ptr<i_dir> opened(root.OpenDirOfFile(name));
    auto* etc = dynamic_cast<rio_dir*>(opened.get());
    std::unique_ptr<i_file> probe;
    if (etc) probe.reset(etc->OpenI(name, true));
    if (!probe) {
      Common::Error error(COMMON_LOCATION, kFstabMissed, TEXT_FSTAB_MISSED);
      Common::Error cause = etc ? etc->GetError() : root.GetError();
      if (cause.IsSuccess()) cause = Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
      error.AddSuberror(cause);
      throw error;
    }
    probe.reset();
    std::unique_ptr<FstabConfig> config = CreateFstabConfig(*etc, Common::WString(name));
    const unsigned int count = config->GetRecordsCount();
    std::list<PartitionMapping::Info> swaps = mapping.GetDefaultSwapPartitions();
    bool changed = false;
    RewriteNeed need;
    for (unsigned int i = 0; i < count; ++i) {
      FstabConfig::Record record = config->GetRecord(i);
      if (FixRecord(root, mapping, record, swaps, &need)) {
        config->UpdateRecord(i, record);
        changed = true;
      }
    }
    if (changed) {
      const Common::Error error = config->Commit();
      if (error.Failed()) {
        const Common::Error outcome = ReadOnlyOutcome(error, "etc/fstab", volume, need);
        // Already the whole story: the file, the volume and why.
        if (outcome.GetCode() == kReadOnlyNeeded || outcome.IsSuccess()) return outcome;
        // Any other refusal (a full volume) names them too, the write's
        // own error as the cause.
        const std::string where = volume.empty() ? std::string("the restored volume") : volume;
        Common::Error refused = MakeFormattedError(COMMON_LOCATION, kFailedProcessFstab, TEXT_LINUX_WRITE_FAILED_NEEDED,
                                                   "etc/fstab", where, need.name);
        refused.AddSuberror(error);
        return refused;
      }
      ReportChangedFile("etc/fstab", volume, need);
    }
    return Common::Error();
  } catch (const Common::Error& cause) {
    Common::Error error(COMMON_LOCATION, kFailedProcessFstab, TEXT_LINUX_FAILED_PROCESS_FSTAB);
    error.AddSuberror(cause);
    return error;
  }
}

}  // namespace RestoreAnywhere
