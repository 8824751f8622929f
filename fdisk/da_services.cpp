#include "fdisk/da_services.h"

#include <memory>

#include "common/text_table.h"
#include "fdisk/classic_errors.h"
#include "fdisk/stddisk.h"
#include "fdisk/vol_handler.h"
#include "resizer/parameters.h"

namespace da_services_cpp { namespace {

DaServices& Installed() {
  static DaServices services;
  return services;
}

} }  // namespace da_services_cpp

void SetDaServices(const DaServices& services) { da_services_cpp::Installed() = services; }

const DaServices& GetDaServices() { return da_services_cpp::Installed(); }

void DaCallErrorCallBack(unsigned int diskId, unsigned int id, da_property property, const Common::Error& error,
                         bool flag) {
  if (auto f = da_services_cpp::Installed().ErrorCallBack) {
    // The callback gets its own reference of the record for the call.
    const Common::Error copy = error;
    f(diskId, id, property, copy, flag);
  }
}

void DaCallCheckCallBack(unsigned int id, bool flag, unsigned int done, unsigned int total) {
  if (auto f = da_services_cpp::Installed().CheckCallBack) f(id, flag, done, total);
}

bool DaIsFullCheck() {
  auto f = da_services_cpp::Installed().IsFullCheck;
  return f ? f() : false;
}

unsigned int DaGetProgressMode() {
  auto f = da_services_cpp::Installed().GetProgressMode;
  return f ? f() : 0;
}

bool IsComputerArchive(const da_computer* computer) {
  auto f = da_services_cpp::Installed().IsComputerArchive;
  return computer && f ? f(computer) : false;
}

resizer::BackupImageReader* GetBackupImageReader(const holder* h) {
  auto f = da_services_cpp::Installed().GetBackupImageReader;
  return h && f ? f(h) : nullptr;
}

unsigned int GetBackupImageIndex(const holder* h) {
  auto f = da_services_cpp::Installed().GetBackupImageIndex;
  return h && f ? f(h) : 0;
}

Common::Error DaCheckImagePartition(resizer::BackupImageReader* reader, unsigned int index,
                                    PartitionParameters& params) {
  if (!reader) return Common::Error();
  auto f = da_services_cpp::Installed().CheckImagePartition;
  // A reader without the check that goes with it must not pass for a checked
  // partition.
  if (!f) return Common::Error(COMMON_LOCATION, ClassicError::kNotImplemented, TEXT_FDISK_ERROR_COMMON_NOT_IMPLEMENTED);
  return f(reader, index, params);
}

CheckCallBackState* GetCheckCallBackState() {
  static CheckCallBackState state;
  return &state;
}

void SetArea(PartitionParameters* params, Fdisk::SimpleDisk* disk, unsigned long long first,
             unsigned long long size) {
  if (!params) return;
  params->Disk = disk;
  params->SectorSize = disk ? disk->GetSectorSize() : 0;
  params->FirstSector = first;
  params->Size = size;
}

void DoCopyParams(PartitionParameters* to, const PartitionParameters* from) {
  if (!to || !from || to == from) return;
  *to = *from;
}

bool SaveArea(PartitionParameters* params, vol_handler* volume, SavedArea& saved) {
  if (!params || !volume || volume->GetHandle() == 0 || volume->GetCreatedMark()) return false;
  saved.disk = params->Disk;
  saved.sectorSize = params->SectorSize;
  saved.first = params->FirstSector;
  saved.size = params->Size;
  SetArea(params, volume, 0, volume->GetMaxAbsSector() + 1);
  return true;
}

void LoadArea(PartitionParameters* params, const SavedArea& saved) {
  if (!params) return;
  params->Disk = saved.disk;
  params->SectorSize = saved.sectorSize;
  params->FirstSector = saved.first;
  params->Size = saved.size;
}

Common::Error LocalFsCheckFast(PartitionParameters& params, vol_handler* volume, bool fast) {
  SavedArea saved;
  const bool moved = SaveArea(&params, volume, saved);
  Common::Error result;
  if (!fast) {
    result = params.DetectFileSystem();
  } else {
    bool locked = false;
    if (volume && !IsRealLock(volume)) locked = volume->VolLockFast().IsSuccess();
    result = params.FastCheck();
    if (locked) (void)volume->VolUnlock();
  }
  if (auto* disk = dynamic_cast<stddisk*>(params.Disk)) disk->ReleaseResources();
  if (moved) LoadArea(&params, saved);
  return result;
}

Common::Error LocalFsCheckFull(PartitionParameters& params, vol_handler* volume, bool locked) {
  if (volume && !locked) {
    std::unique_ptr<Fdisk::SnapshotVolume> snapshot(volume->CreateSnapshot());
    if (snapshot && snapshot->Control(2).IsSuccess()) return params.Check(snapshot.get());
  }
  SavedArea saved;
  const bool moved = SaveArea(&params, volume, saved);
  bool ownLock = false;
  if (volume && !IsRealLock(volume)) ownLock = volume->VolLockFull().IsSuccess();
  Common::Error result = params.Check();
  if (ownLock) (void)volume->VolUnlock();
  if (moved) LoadArea(&params, saved);
  return result;
}
