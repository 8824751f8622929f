#include "restore/aw/bootability/fstab_fixup.h"

#include "common/text_table.h"
#include "file/file_error.h"

namespace RestoreAnywhere {

bool FixRecord(rio_dir& /*root*/, const PartitionMapping& mapping, FstabConfig::Record& record,
               std::list<PartitionMapping::Info>& swaps) {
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
    const std::string fresh = GetPartitionFSIdentifier(found.get(), Common::WString());
    Common::Event(Common::kEventInformation, kModule, 0,
                  DoFormat(TEXT_LINUX_CHANGE_DEVICE_REFERENCE, record.spec, fresh).c_str());
    record.spec = fresh;
    return true;
  }
  if (record.pass != 0) {
    Common::Event(Common::kEventWarning,
                  MakeFormattedError(COMMON_LOCATION, kUnknownDevice, TEXT_DISABLING_UNKNOWN_DEVICE, record.spec));
    record.pass = 0;
    return true;
  }
  Common::Event(Common::kEventWarning,
                MakeFormattedError(COMMON_LOCATION, kUnknownDevice, TEXT_UNKNOWN_DEVICE_FOR_MAPPING, record.spec));
  return false;
}

Common::Error FixFstabBootability(rio_dir& root, const PartitionMapping& mapping) {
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
    for (unsigned int i = 0; i < count; ++i) {
      FstabConfig::Record record = config->GetRecord(i);
      if (FixRecord(root, mapping, record, swaps)) {
        config->UpdateRecord(i, record);
        changed = true;
      }
    }
    if (changed) {
      Common::Error error = config->Commit();
      if (error.Failed()) throw error;
    }
    return Common::Error();
  } catch (const Common::Error& cause) {
    Common::Error error(COMMON_LOCATION, kFailedProcessFstab, TEXT_LINUX_FAILED_PROCESS_FSTAB);
    error.AddSuberror(cause);
    return error;
  }
}

}  // namespace RestoreAnywhere
