// The MBR half of the conversion of a basic disk to dynamic: the check that
// the disk's partitions leave room for the private area, and the phase that
// turns the data partitions into simple volumes and rewrites the table into
// the form of a dynamic MBR disk (0x42 partitions over the whole disk, an
// OEM partition in front kept as it is). Every request and commit of the
// MBR driver is checked; the phase stops at the first refusal, before the
// next step that could lose a partition.

#include <cstdio>
#include <map>
#include <vector>

#include "common/text_table.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/partition_requests.h"
#include "fdisk/ver2c/ldm/trace_log.h"
#include "fdisk/ver2c/locus.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/ps_driver.h"

namespace Fdisk {

namespace Key = NamedVars::Key;

namespace convert_mbr_cpp { namespace {

constexpr unsigned int kLdmMbrType = 0x42;

// The MBR partition (or free region) a portion is on `luid`, or null.
const MbrLocation* MbrOn(LdmLowerLayerVisitor& kind, unsigned int luid) {
  return kind.isMbr && kind.mbr->GetDiskId() == luid ? kind.mbr : nullptr;
}

Common::Error OemInPublicArea(const MbrLocation* l) {
  char detail[160];
  std::snprintf(detail, sizeof(detail),
                "The OEM partition of type 0x%02X at sector %llu lies where the dynamic disk's volumes would go "
                "and would be lost.",
                l->GetType(), l->GetStart());
  return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSpaceForDb, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE_FOR_DB)
      .AddSuberror(Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSpaceForDb, detail));
}

// The order a dynamic MBR disk keeps its table in when an OEM partition is
// kept in front (`kept` is where it starts, `track` the sectors per track).
void Reorder(std::vector<MbrPortionInfo>& list, unsigned long long kept, unsigned long long track) {
  std::size_t oem = list.size();
  for (std::size_t i = 0; i < list.size(); ++i)
    if (DetectOemElement(list[i])) {
      oem = i;
      break;
    }
  if (oem == list.size() || kept < track) return;
  if (kept == track) {
    if (oem != 0) {
      const MbrPortionInfo e = list[oem];
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(oem));
      list.insert(list.begin(), e);
    }
    return;
  }
  if (oem != 1 && list.size() > 1) {
    const MbrPortionInfo e = list[oem];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(oem));
    list.insert(list.begin() + 1, e);
  }
  if (list[0].start != track)
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].start == track && DetectNotOemPrimaryElement(list[i])) {
        SwapElements(list[0], list[i]);
        break;
      }
  if (list[0].notPrimary != 0)
    for (std::size_t i = 0; i < list.size(); ++i)
      if (DetectNotOemPrimaryElement(list[i])) {
        SwapElements(list[0], list[i]);
        break;
      }
}

} }  // namespace convert_mbr_cpp

Common::Error LdmDgAccess::ConvertDiskToDynamicMbrInternal1(LdmDisk* disk, unsigned long long privateStart,
                                                            unsigned long long publicStart,
                                                            const std::map<unsigned int, PSPortion>& portions) {
  // OEM partitions first: they are refused whatever else the disk holds,
  // and before the check says the conversion is possible.
  for (const auto& [id, portion] : portions) {
    if (portion.IsEmpty()) continue;
    LdmLowerLayerVisitor kind(portion);
    const MbrLocation* l = convert_mbr_cpp::MbrOn(kind, disk->GetLuid());
    if (l != nullptr && IsOEMPortion(l->GetType()) && l->GetStart() >= publicStart) {
      LdmLogFast("ConvertDiskToDynamicMbrInternal1: OEM partition at %llu inside the public area", l->GetStart());
      return convert_mbr_cpp::OemInPublicArea(l);
    }
  }
  return LdmCheckMbrConversion(disk, privateStart, portions);
}

Common::Error LdmDgAccess::ConvertDiskToDynamicMbrInternal(LdmDisk* disk, unsigned long long privateStart,
                                                           PSDriverFactory& factory,
                                                           const std::map<unsigned int, PSPortion>& portions,
                                                           bool commit, unsigned long long) {
  const unsigned int luid = disk->GetLuid();
  const unsigned long long publicStart = disk->publicStart;
  PSDriver* driver = nullptr;
  auto commitTable = [&]() { return commit ? driver->Commit() : Common::Error(); };
  for (const auto& [id, portion] : portions) {
    LdmLowerLayerVisitor kind(portion);
    if (convert_mbr_cpp::MbrOn(kind, luid) != nullptr) {
      driver = &factory.GetDriver(portion.GetDriverId());
      break;
    }
  }

  // The OEM partition kept in front; one behind the public area's start
  // has no volume and would be lost, so nothing is changed for it.
  unsigned int keptId = 0;
  for (const auto& [id, portion] : portions) {
    if (portion.IsEmpty()) continue;
    LdmLowerLayerVisitor kind(portion);
    const MbrLocation* l = convert_mbr_cpp::MbrOn(kind, luid);
    if (l == nullptr || !IsOEMPortion(l->GetType())) continue;
    if (l->GetStart() >= publicStart) return convert_mbr_cpp::OemInPublicArea(l);
    keptId = id;
  }

  // Volumes over the data partitions; the table is not touched yet.
  if (Common::Error e = CreateVolumeStrictlyAtPartition(disk, privateStart, portions, false, 0); e.Failed()) return e;
  if (driver == nullptr) {
    LdmLogFast("ConvertDiskToDynamicMbrInternal: no MBR portion on the disk");
    return Common::Error();
  }

  // Types and free regions. A re-type keeps the partition where it is, and
  // a free region gains one, so a refusal here loses nothing.
  bool primary = true;
  const PortionMap working = driver->GetLayer();
  for (const auto& [id, portion] : working) {
    LdmLowerLayerVisitor kind(portion);
    const MbrLocation* l = convert_mbr_cpp::MbrOn(kind, luid);
    if (l == nullptr) continue;
    if (!portion.IsEmpty()) {
      if (l->GetStart() + l->GetSize() > privateStart)
        return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSpaceForDb, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE_FOR_DB);
      if (l->GetType() == convert_mbr_cpp::kLdmMbrType || IsOEMPortion(l->GetType())) continue;
      NamedVars::VarContainer change;
      (void)change.Set(Key::Type, convert_mbr_cpp::kLdmMbrType);
      (void)change.Set(Key::PortionID, id);
      if (Common::Error e = driver->ChangePortion(change); e.Failed()) return e;
      if (Common::Error e = commitTable(); e.Failed()) return e;
      continue;
    }
    NamedVars::VarContainer create;
    (void)create.Set(Key::Start, l->GetStart());
    (void)create.Set(Key::Size, l->GetSize());
    (void)create.Set(Key::Type, convert_mbr_cpp::kLdmMbrType);
    (void)create.Set(Key::PrimaryFlag, primary);
    (void)create.Set(Key::DiskID, luid);
    unsigned int made = 0;
    Common::Error e = driver->CreatePortion(create, made);
    if (e.Failed() && primary) {
      // No primary entry left: this region and every later one go into
      // the extended partition.
      LdmLogFast("ConvertDiskToDynamicMbrInternal: primary creation refused, logical from now on");
      primary = false;
      (void)create.Set(Key::PrimaryFlag, false);
      e = driver->CreatePortion(create, made);
    }
    if (e.Failed()) return e;
    if (e = commitTable(); e.Failed()) return e;
  }

  if (keptId != 0) {
    // Table order: every partition taken out and made again in the order
    // of a dynamic disk with its OEM partition in front.
    const PortionMap layer = driver->GetLayer();
    auto keptPortion = layer.find(keptId);
    if (keptPortion == layer.end())
      return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInternalError, TEXT_FDISK_ERROR_DRIVER_LDM_INTERNAL_ERROR);
    LdmLowerLayerVisitor keptKind(keptPortion->second);
    const unsigned long long keptStart = keptKind.mbr != nullptr ? keptKind.mbr->GetStart() : 0;
    const AdvancedLocus locus = NamedVars::Get(disk->disk->GetProperties(), Key::AdvancedLocus);
    const unsigned long long track = locus.GetLocus().sector;

    std::vector<MbrPortionInfo> former;
    for (const auto& [id, portion] : layer) {
      LdmLowerLayerVisitor kind(portion);
      const MbrLocation* l = convert_mbr_cpp::MbrOn(kind, luid);
      if (l != nullptr && !portion.IsEmpty()) former.push_back(LdmDescribeMbrPortion(l));
    }
    for (const auto& [id, portion] : layer) {
      LdmLowerLayerVisitor kind(portion);
      if (convert_mbr_cpp::MbrOn(kind, luid) == nullptr || portion.IsEmpty()) continue;
      if (Common::Error e = LdmDeletePortion(&factory, portion); e.Failed())
        return LdmRestoreMbrTable(driver, factory, disk, former, commit, e);
    }
    std::vector<MbrPortionInfo> list = former;
    convert_mbr_cpp::Reorder(list, keptStart, track);
    for (const MbrPortionInfo& info : list)
      if (Common::Error e = LdmCreateMbrPortion(driver, info, disk); e.Failed())
        return LdmRestoreMbrTable(driver, factory, disk, former, commit, e);
    if (Common::Error e = commitTable(); e.Failed()) return LdmRestoreMbrTable(driver, factory, disk, former, commit, e);
  }

  LdmTakeDriverLayer(computer, driver);
  LdmLogFast("ConvertDiskToDynamicMbrInternal: success");
  return Common::Error();
}

}  // namespace Fdisk
