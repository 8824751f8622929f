// The GPT half of the conversion of a basic disk to dynamic: where the
// reserved and LDM metadata partitions are or go, and the phase that turns
// the data partitions into simple volumes and covers the free space with
// LDM data partitions. Every change goes to the GPT driver as a request and
// every answer is checked.

#include <algorithm>
#include <cstdio>

#include "common/text.h"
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

namespace convert_gpt_cpp { namespace {

constexpr unsigned long long kPrivateAreaSectors = 2048;
// A reserved partition this small cannot give the private area its sectors
// and keep some of its own.
constexpr unsigned long long kSmallestReserved = 2304;

const GptLocation* GptOn(LdmLowerLayerVisitor& kind, unsigned int luid) {
  return kind.isGpt && kind.gptLocation->GetDiskId() == luid ? kind.gptLocation : nullptr;
}

// The first partition (not free region) of the disk in the computer's map
// with that type.
bool FirstOfType(const LdmComputer* computer, const LdmDisk* disk, const Guid& type, unsigned long long& start,
                 unsigned long long& size) {
  if (computer == nullptr) return false;
  const std::map<unsigned int, PSPortion> regions = computer->portions;
  for (const auto& [id, portion] : regions) {
    if (portion.IsEmpty()) continue;
    LdmLowerLayerVisitor kind(portion);
    const GptLocation* l = GptOn(kind, disk->GetLuid());
    if (l == nullptr || l->GetPartitionType() != type) continue;
    start = l->GetStart();
    size = l->GetSize();
    return true;
  }
  return false;
}

// Repeats a search by start until no region lies further in its direction:
// the region of the lowest (kGptStartBelow) or highest (kGptStartAbove)
// start that passes the other flags.
const PSPortion* Extreme(const LdmDisk* disk, const std::map<unsigned int, PSPortion>& regions, unsigned short flag,
                         unsigned long long from, unsigned short others = 0) {
  const PSPortion* best = nullptr;
  unsigned long long at = from;
  for (;;) {
    const PSPortion* next = LdmDgAccess::SearchGptPartitionOnDisk(disk, regions, Guid(), at, 0, flag | others);
    if (next == nullptr) return best;
    LdmLowerLayerVisitor kind(*next);
    const unsigned long long start = kind.gptLocation->GetStart();
    // A start of 0 turns the comparison off; nothing lies below it anyway.
    if (best != nullptr && start == at) return best;
    best = next;
    at = start;
    if (at == 0) return best;
  }
}

void Span(const PSPortion& portion, unsigned long long& start, unsigned long long& size) {
  LdmLowerLayerVisitor kind(portion);
  start = kind.gptLocation != nullptr ? kind.gptLocation->GetStart() : 0;
  size = kind.gptLocation != nullptr ? kind.gptLocation->GetSize() : 0;
}

Common::Error NoSpaceForDb() {
  return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSpaceForDb, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE_FOR_DB);
}

Common::Error NoSpaceForReserved() {
  return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSpaceForMsReserved,
                       TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE_FOR_MS_RESERVED);
}

Common::Error NoFreeRegionAt(unsigned long long start, const char* what) {
  char detail[128];
  std::snprintf(detail, sizeof(detail), "No free region of the disk %s sector %llu.", what, start);
  return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInternalSpaceError,
                       TEXT_FDISK_ERROR_DRIVER_LDM_INTERNAL_SPACE_ERROR)
      .AddSuberror(Common::Error(COMMON_LOCATION, ErrorCode::kLdmInternalSpaceError, detail));
}

} }  // namespace convert_gpt_cpp

bool LdmDgAccess::FindMSReservedArea(const LdmDisk* disk) const {
  unsigned long long start = 0, size = 0;
  return convert_gpt_cpp::FirstOfType(computer, disk, LdmGptReservedType(), start, size);
}

unsigned long long LdmDgAccess::GetMSReservedLastSector(const LdmDisk* disk) const {
  unsigned long long start = 0, size = 0;
  if (!convert_gpt_cpp::FirstOfType(computer, disk, LdmGptReservedType(), start, size) || size < convert_gpt_cpp::kSmallestReserved) return 0;
  return start + size;
}

unsigned long long LdmDgAccess::FindPrivAreaLocation(const LdmDisk* disk) const {
  unsigned long long start = 0, size = 0;
  return convert_gpt_cpp::FirstOfType(computer, disk, LdmGptMetadataType(), start, size) ? start : 0;
}

const PSPortion* LdmDgAccess::SearchGptPartitionOnDisk(const LdmDisk* disk,
                                                       const std::map<unsigned int, PSPortion>& regions,
                                                       const Guid& type, unsigned long long start,
                                                       unsigned long long size, unsigned short flags) {
  for (const auto& [id, portion] : regions) {
    LdmLowerLayerVisitor kind(portion);
    const GptLocation* l = convert_gpt_cpp::GptOn(kind, disk->GetLuid());
    if (l == nullptr) continue;
    const unsigned long long s = l->GetStart(), z = l->GetSize();
    if ((flags & kGptStartBelow) && start != 0 && !(s < start)) continue;
    if ((flags & kGptStartAbove) && start != 0 && !(s > start)) continue;
    if ((flags & kGptSizeEqual) && size != 0 && z != size) continue;
    if ((flags & kGptSizeBelow) && size != 0 && !(z < size)) continue;
    if ((flags & kGptSizeAbove) && size != 0 && !(z > size)) continue;
    if ((flags & kGptTypeEqual) && l->GetPartitionType() != type) continue;
    if ((flags & kGptFree) && !portion.IsEmpty()) continue;
    if ((flags & kGptPartition) && portion.IsEmpty()) continue;
    return &portion;
  }
  return nullptr;
}

Common::Error LdmDgAccess::TryCreateMSReservedArea(LdmDisk* disk, PSDriverFactory& factory,
                                                   std::map<unsigned int, PSPortion>, bool, unsigned long long& first,
                                                   unsigned long long& start, unsigned long long& end,
                                                   unsigned long long minimum, PSDriver** driver) {
  const std::map<unsigned int, PSPortion> regions =
      computer != nullptr ? computer->portions : std::map<unsigned int, PSPortion>();
  if (disk->disk == nullptr) throw NamedVars::Error::Make(COMMON_LOCATION, ErrorCode::kNamedVarsNotFound);
  const auto& properties = disk->disk->GetProperties();
  const AdvancedLocus locus = NamedVars::Get(properties, Key::AdvancedLocus);
  const unsigned int sectorSize = NamedVars::Get(properties, Key::SectorSize);
  if (sectorSize == 0 || sectorSize > (1u << 20)) return convert_gpt_cpp::NoSpaceForReserved();
  const unsigned long long total = locus.GetMaxSector() + 1;
  const unsigned long long mib = (1ull << 20) / sectorSize;
  unsigned long long size = mib * (total < ((1ull << 30) / sectorSize) * 16 ? 32 : 128);

  const PSPortion* lowest = convert_gpt_cpp::Extreme(disk, regions, kGptStartBelow, total);
  if (lowest == nullptr) return convert_gpt_cpp::NoSpaceForReserved();
  unsigned long long lowStart = 0, lowSize = 0;
  convert_gpt_cpp::Span(*lowest, lowStart, lowSize);
  first = lowStart;
  start = 0;
  const PSPortion* used = lowest;
  if (lowest->IsEmpty() && lowSize >= size && lowStart != 0) {
    start = lowStart;
  } else {
    used = convert_gpt_cpp::Extreme(disk, regions, kGptStartAbove, lowStart);
    if (used == nullptr) used = lowest;
    unsigned long long s = 0, z = 0;
    convert_gpt_cpp::Span(*used, s, z);
    if (used->IsEmpty() && z >= minimum) {
      size = std::min(size, z);
      start = s + z - size;
    }
  }
  if (size == 0 || start == 0) return convert_gpt_cpp::NoSpaceForReserved();
  end = start + size;
  if (size > minimum)
    if (Common::Error e = CreateGptPartitionAt(used->GetDriverId(), factory, disk, start, size, false, true); e.Failed())
      return e;
  if (driver != nullptr) *driver = &factory.GetDriver(used->GetDriverId());
  LdmLogFast("TryCreateMSReservedArea: reserved area %llu..%llu", start, end);
  return Common::Error();
}

Common::Error LdmDgAccess::CreateGptPartitionAt(unsigned int driverId, PSDriverFactory& factory, LdmDisk* disk,
                                                unsigned long long start, unsigned long long size, bool metadata,
                                                bool reserved) {
  PSDriver& driver = factory.GetDriver(driverId);
  const PortionMap layer = driver.GetLayer();
  const PSPortion* region = nullptr;
  for (const auto& [id, portion] : layer) {
    LdmLowerLayerVisitor kind(portion);
    const GptLocation* l = convert_gpt_cpp::GptOn(kind, disk->GetLuid());
    if (l == nullptr || !portion.IsEmpty()) continue;
    if (l->GetStart() <= start && start - l->GetStart() < l->GetSize()) {
      region = &portion;
      break;
    }
  }
  // Answering success here would leave the disk without the partition the
  // caller counts on (its private area, say).
  if (region == nullptr) {
    LdmLogFast("CreateGptPartitionAt: no free region at %llu", start);
    return convert_gpt_cpp::NoFreeRegionAt(start, "holds");
  }
  NamedVars::VarContainer request;
  (void)request.Set(Key::Start, start);
  (void)request.Set(Key::Size, size);
  if (reserved) {
    (void)request.Set(Key::PartitionType, LdmGptReservedType());
  } else if (metadata) {
    (void)request.Set(Key::PartitionType, LdmGptMetadataType());
    (void)request.Set(Key::FriendlyName, Common::ToWString(u"LDM metadata partition"));
  } else {
    (void)request.Set(Key::PartitionType, LdmGptDataType());
    (void)request.Set(Key::FriendlyName, Common::ToWString(u"LDM data partition"));
  }
  (void)request.Set(Key::DiskID, disk->GetLuid());
  (void)request.Set(Key::PortionID, region->GetID());
  unsigned int made = 0;
  return driver.CreatePortion(request, made);
}

Common::Error LdmDgAccess::ConvertDiskToDynamicGptInternal(LdmDisk* disk, PSDriverFactory& factory,
                                                           PSDriver* driver, bool commit) {
  const unsigned int luid = disk->GetLuid();
  const std::map<unsigned int, PSPortion> none;
  std::map<unsigned int, PSPortion> working =
      driver != nullptr ? driver->GetLayer() : (computer != nullptr ? computer->portions : none);
  // The GPT driver: the one given, else the driver of the disk's regions.
  auto take = [&](const PSPortion& p) {
    if (driver == nullptr) driver = &factory.GetDriver(p.GetDriverId());
  };
  for (const auto& [id, portion] : working) {
    LdmLowerLayerVisitor kind(portion);
    if (convert_gpt_cpp::GptOn(kind, luid) != nullptr) {
      take(portion);
      break;
    }
  }
  if (driver == nullptr) return convert_gpt_cpp::NoSpaceForDb();

  // The metadata partition, from the reserved partition's tail or from the
  // free region left for it; a data partition never gives its sectors.
  if (SearchGptPartitionOnDisk(disk, working, LdmGptMetadataType(), 0, 0, kGptTypeEqual | kGptPartition) == nullptr) {
    const PSPortion* from =
        SearchGptPartitionOnDisk(disk, working, LdmGptReservedType(), 0, 0, kGptTypeEqual | kGptPartition);
    if (from == nullptr) from = convert_gpt_cpp::Extreme(disk, working, kGptStartAbove, 0);
    if (from == nullptr) return convert_gpt_cpp::NoSpaceForDb();
    unsigned long long s = 0, z = 0;
    convert_gpt_cpp::Span(*from, s, z);
    if (!from->IsEmpty()) {
      LdmLowerLayerVisitor kind(*from);
      if (kind.gptLocation->GetPartitionType() != LdmGptReservedType() || z <= convert_gpt_cpp::kPrivateAreaSectors) {
        LdmLogFast("ConvertDiskToDynamicGptInternal: no room for the metadata partition");
        return convert_gpt_cpp::NoSpaceForDb();
      }
      NamedVars::VarContainer shrink;
      (void)shrink.Set(Key::PortionID, from->GetID());
      (void)shrink.Set(Key::Size, z - convert_gpt_cpp::kPrivateAreaSectors);
      if (Common::Error e = driver->ChangePortion(shrink); e.Failed()) return e;
      if (Common::Error e = CreateGptPartitionAt(driver->GetID(), factory, disk, s + z - convert_gpt_cpp::kPrivateAreaSectors,
                                                 convert_gpt_cpp::kPrivateAreaSectors, true, false);
          e.Failed())
        return e;
    } else {
      if (z < convert_gpt_cpp::kPrivateAreaSectors) return convert_gpt_cpp::NoSpaceForDb();
      if (Common::Error e = CreateGptPartitionAt(driver->GetID(), factory, disk, s, convert_gpt_cpp::kPrivateAreaSectors, true, false);
          e.Failed())
        return e;
    }
  }

  // Volumes over the data partitions, which then leave the table. One in
  // front of the public area (before the reserved partition, say) could
  // not be a volume's, whose starts count from the public area's, and
  // stays as it is.
  working = driver->GetLayer();
  for (const auto& [id, portion] : working) {
    if (portion.IsEmpty()) continue;
    LdmLowerLayerVisitor kind(portion);
    const GptLocation* l = convert_gpt_cpp::GptOn(kind, luid);
    if (l == nullptr) continue;
    const Guid& type = l->GetPartitionType();
    if (type == LdmGptReservedType() || type == LdmGptMetadataType() || type == LdmGptEfiSystemType()) continue;
    const unsigned long long s = l->GetStart(), z = l->GetSize();
    if (s < disk->publicStart) {
      LdmLogFast("ConvertDiskToDynamicGptInternal: partition at %llu lies outside the public area, kept", s);
      continue;
    }
    unsigned int made = 0;
    if (Common::Error e = CreateVolumeStrictlyAtPartition(disk, s, z, 7, &made, true, kind.gptLocation->GetIsBootable()); e.Failed())
      return e;
    if (Common::Error e = LdmDeletePortion(&factory, portion); e.Failed()) return e;
  }

  // LDM data partitions over every free region.
  for (;;) {
    const PortionMap layer = driver->GetLayer();
    const PSPortion* region = SearchGptPartitionOnDisk(disk, layer, Guid(), 0, 0, kGptFree);
    if (region == nullptr) break;
    unsigned long long s = 0, z = 0;
    convert_gpt_cpp::Span(*region, s, z);
    if (Common::Error e = CreateGptPartitionAt(driver->GetID(), factory, disk, s, z, false, false); e.Failed()) return e;
    // A region the driver leaves free after its own creation request would
    // be asked for again and again.
    const PortionMap after = driver->GetLayer();
    for (const auto& [id, portion] : after) {
      if (!portion.IsEmpty()) continue;
      LdmLowerLayerVisitor kind(portion);
      const GptLocation* l = convert_gpt_cpp::GptOn(kind, luid);
      if (l != nullptr && l->GetStart() == s && l->GetSize() == z) return convert_gpt_cpp::NoFreeRegionAt(s, "could be covered at");
    }
  }

  if (commit)
    if (Common::Error e = driver->Commit(); e.Failed()) return e;
  LdmTakeDriverLayer(computer, driver);
  LdmLogFast("ConvertDiskToDynamicGptInternal: success");
  return Common::Error();
}

}  // namespace Fdisk
