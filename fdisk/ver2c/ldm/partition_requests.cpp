#include "fdisk/ver2c/ldm/partition_requests.h"

#include "common/text_table.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/named_var_keys.h"

namespace Fdisk {

namespace Key = NamedVars::Key;

Common::Error LdmCreateMbrPortion(PSDriver* driver, unsigned long long start, unsigned long long size, bool primary,
                                  bool active, unsigned int type, const LdmDisk* disk, unsigned int& portionId) {
  NamedVars::VarContainer request;
  (void)request.Set(Key::Start, start);
  (void)request.Set(Key::Size, size);
  (void)request.Set(Key::Type, type);
  (void)request.Set(Key::PrimaryFlag, primary);
  (void)request.Set(Key::DiskID, disk->GetLuid());
  (void)request.Set(Key::BeginAligned, false);
  (void)request.Set(Key::EndAligned, false);
  unsigned int made = 0;
  if (Common::Error e = driver->CreatePortion(request, made); e.Failed()) return e;
  portionId = made;
  if (active) {
    NamedVars::VarContainer activation;
    (void)activation.Set(Key::PortionID, made);
    (void)activation.Set(Key::ActiveBootStatus, true);
    // A partition that should carry the boot mark and does not would leave
    // the disk unbootable under a success.
    if (Common::Error e = driver->ChangePortion(activation); e.Failed()) return e;
  }
  return Common::Error();
}

Common::Error LdmCreateMbrPortion(PSDriver* driver, const MbrPortionInfo& info, const LdmDisk* disk) {
  unsigned int ignored = 0;
  return LdmCreateMbrPortion(driver, info.start, info.size, info.notPrimary == 0, info.bootStatus != 0, info.type,
                             disk, ignored);
}

Common::Error LdmDeletePortion(PSDriverFactory* factory, const PSPortion& portion) {
  NamedVars::VarContainer request;
  (void)request.Set(Key::PortionID, portion.GetID());
  return factory->GetDriver(portion.GetDriverId()).DeletePortion(request);
}

Common::Error LdmCheckMbrConversion(const LdmDisk* disk, unsigned long long privateStart,
                                    const std::map<unsigned int, PSPortion>& portions) {
  for (const auto& [id, portion] : portions) {
    if (portion.IsEmpty()) continue;
    LdmLowerLayerVisitor kind(portion);
    if (!kind.isMbr || kind.mbr->GetDiskId() != disk->GetLuid()) continue;
    const unsigned long long end = kind.mbr->GetStart() + kind.mbr->GetSize();
    if (end < kind.mbr->GetStart() || privateStart < end)
      return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSpaceForDb, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE_FOR_DB);
  }
  LdmLogFast("Convertation MBR -> LDM possible");
  return Common::Error();
}

MbrPortionInfo LdmDescribeMbrPortion(const MbrLocation* l) {
  MbrPortionInfo info;
  info.diskId = l->GetDiskId();
  info.start = l->GetStart();
  info.size = l->GetSize();
  info.originalSize = l->GetOriginalSize();
  info.hiddenSectors = l->GetHiddenSectors();
  info.type = l->GetType();
  info.notPrimary = l->GetPartitionStatus() == PartitionStatus::InMbr ? 0 : 1;
  info.bootStatus = l->GetBootStatus() ? 0x80 : 0;
  return info;
}

Common::Error LdmRestoreMbrTable(PSDriver* driver, PSDriverFactory& factory, const LdmDisk* disk,
                                 const std::vector<MbrPortionInfo>& former, bool commit, Common::Error cause) {
  LdmLogFast("Restoring the former partition table of disk %u", disk->GetLuid());
  const PortionMap now = driver->GetLayer();
  Common::Error repair;
  for (const auto& [id, portion] : now) {
    if (portion.IsEmpty()) continue;
    LdmLowerLayerVisitor kind(portion);
    if (!kind.isMbr || kind.mbr->GetDiskId() != disk->GetLuid()) continue;
    if (Common::Error e = LdmDeletePortion(&factory, portion); e.Failed() && repair.IsSuccess()) repair = e;
  }
  for (const MbrPortionInfo& info : former)
    if (Common::Error e = LdmCreateMbrPortion(driver, info, disk); e.Failed() && repair.IsSuccess()) repair = e;
  if (commit)
    if (Common::Error e = driver->Commit(); e.Failed() && repair.IsSuccess()) repair = e;
  if (repair.Failed()) {
    LdmLogFast("The former partition table could not be put back");
    cause.AddSuberror(repair);
  }
  return cause;
}

void LdmTakeDriverLayer(LdmComputer* computer, const PSDriver* driver) {
  if (computer == nullptr || driver == nullptr) return;
  const unsigned int driverId = driver->GetID();
  for (auto it = computer->portions.begin(); it != computer->portions.end();)
    it = it->second.GetDriverId() == driverId ? computer->portions.erase(it) : std::next(it);
  for (const auto& [id, portion] : driver->GetLayer())
    if (portion.GetDriverId() == driverId) computer->portions.insert_or_assign(id, portion);
}

}  // namespace Fdisk
