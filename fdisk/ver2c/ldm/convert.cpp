// The conversion of a basic disk to dynamic: where its private area (the
// 2048 sectors of the database) and its public area (where volumes go) lie,
// the fresh database written into the private area, the disk and its record
// joined to the group, the partition phase of the disk's scheme and the
// commit. Nothing of the partition table changes before the whole fresh
// database is on the disk: a disk whose database never arrived would have
// its partitions turned into volumes no one can read.

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/endian.h"
#include "common/text_table.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/database_scan.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/partition_requests.h"
#include "fdisk/ver2c/ldm/private_area.h"
#include "fdisk/ver2c/ldm/record.h"
#include "fdisk/ver2c/ldm/trace_log.h"
#include "fdisk/ver2c/locus.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/ps_driver.h"

namespace Fdisk {

namespace Key = NamedVars::Key;

namespace convert_cpp { namespace {

// The layout of a private area this code makes, relative to its start.
constexpr unsigned long long kAreaSectors = 2048;
constexpr unsigned long long kConfigStart = 17;
constexpr unsigned long long kConfigSectors = 1481;
constexpr unsigned long long kLogStart = 1498;
constexpr unsigned long long kLogSectors = 224;
constexpr unsigned long long kHeaderCopies[2] = {2047, 1856};
constexpr unsigned long long kTocCopies[4] = {1, 2, 2045, 2046};
constexpr unsigned long long kMbrHeaderSector = 6;
constexpr unsigned long long kGptBackupSectors = 34;
constexpr unsigned int kSlotsPerSector = kLdmSectorSize / kLdmVblkSize;

LdmPrivhead FreshPrivhead(const LdmDgAccess& group, const char* diskGuid, unsigned long long now,
                          unsigned long long privateStart, unsigned long long publicStart,
                          unsigned long long publicLength) {
  LdmPrivhead h;
  h.SetSignature();
  h.SetVersionMajor(2);
  h.SetVersionMinor(11);
  h.SetTimeStamp(now);
  h.SetSequenceNumber(1);
  h.SetFirstCopy(kHeaderCopies[0]);
  h.SetSecondCopy(kHeaderCopies[1]);
  h.SetDiskGuid(diskGuid);
  h.SetHostGuid(LdmFieldText(reinterpret_cast<const unsigned char*>(group.hostGuid), LdmPrivhead::kGuidTextWidth));
  h.SetGroupGuid(LdmFieldText(reinterpret_cast<const unsigned char*>(group.groupGuid), LdmPrivhead::kGuidTextWidth));
  h.SetGroupName(LdmFieldText(reinterpret_cast<const unsigned char*>(group.groupName), LdmPrivhead::kGroupNameWidth));
  h.SetBlockBytes(512);
  h.SetPublicStart(publicStart);
  h.SetPublicLength(publicLength);
  h.SetPrivateStart(privateStart);
  h.SetPrivateLength(kAreaSectors);
  h.SetTocCount(2);
  h.SetTocSize(2045);
  h.SetConfigCount(1);
  h.SetLogCount(1);
  h.SetConfigSize(kConfigSectors);
  h.SetLogSize(kLogSectors);
  return h;
}

LdmTocBlock FreshToc() {
  LdmTocBlock t;
  t.SetSignature();
  t.SetSequenceNumber(1);
  t.SetRegion(0, {"config", kConfigStart, kConfigSectors});
  t.SetRegionWords(0, 6, 1);
  t.SetRegion(1, {"log", kLogStart, kLogSectors});
  t.SetRegionWords(1, 6, 1);
  return t;
}

LdmLogSector FreshLog(unsigned int index) {
  LdmLogSector k;
  k.SetSignature();
  k.SetWord04(0x0404);
  k.SetWord10(2);
  k.SetIndex(index);
  k.SetState(3);
  return k;
}

LdmVmdb FreshVmdb(const LdmDgAccess& group, unsigned long long now) {
  LdmVmdb v;
  v.SetSignature();
  v.SetSlotCount(kConfigSectors * kSlotsPerSector);
  v.SetSlotSize(LdmVmdb::kSlotSize);
  v.SetFirstSlotOffset(LdmVmdb::kFirstSlotOffset);
  v.SetStatus(1);
  v.SetVersionMajor(4);
  v.SetVersionMinor(10);
  v.SetGroupName(LdmFieldText(reinterpret_cast<const unsigned char*>(group.groupName), 31));
  v.SetGroupGuid(LdmFieldText(reinterpret_cast<const unsigned char*>(group.groupGuid), 64));
  v.SetTimeStamp(now);
  return v;
}

// Writes one sector image at each of the sectors under the disk's lock;
// the first failure ends the group of writes.
Common::Error WriteCopies(LdmDisk* disk, LdmSector& image, std::initializer_list<unsigned long long> sectors,
                          const char* what) {
  (void)disk->LockDisk();
  Common::Error e;
  for (unsigned long long s : sectors) {
    e = disk->Write(s, image.Bytes(), 1);
    if (e.Failed()) {
      LdmLogFast("ConvertDiskToDynamic: failed to write %s at %llu", what, s);
      break;
    }
  }
  (void)disk->UnlockDisk();
  return e;
}

// An OEM partition at the front of an MBR disk stays in front of the
// public area, which then starts where it ends.
void KeepOemInFront(const LdmDisk* disk, const std::map<unsigned int, PSPortion>& snapshot,
                    unsigned long long privateStart, unsigned long long& publicStart, unsigned long long& publicLength) {
  const MbrLocation* lowest = nullptr;
  bool oemSeen = false;
  std::vector<LdmLowerLayerVisitor> kinds;
  kinds.reserve(snapshot.size());
  for (const auto& [id, portion] : snapshot) {
    if (portion.IsEmpty()) continue;
    kinds.emplace_back(portion);
    const MbrLocation* l = kinds.back().mbr;
    if (!kinds.back().isMbr || l->GetDiskId() != disk->GetLuid() || l->GetType() == 0 ||
        l->GetStart() >= privateStart)
      continue;
    if (IsOEMPortion(l->GetType())) oemSeen = true;
    if (lowest == nullptr || l->GetStart() < lowest->GetStart()) lowest = l;
  }
  if (oemSeen && lowest != nullptr && IsOEMPortion(lowest->GetType()) &&
      lowest->GetPartitionStatus() == PartitionStatus::InMbr) {
    publicStart = lowest->GetStart() + lowest->GetSize();
    publicLength = privateStart > publicStart ? privateStart - publicStart : 0;
  }
}

// The fresh database's sectors, each copy where the private area keeps it.
Common::Error WriteFreshDatabase(LdmDisk* disk, unsigned long long privateStart, LdmPrivhead& header, LdmTocBlock& toc,
                                 LdmLogSector& log0, LdmLogSector& log1, LdmVmdb& vmdb) {
  header.StoreChecksum();
  // An MBR disk keeps a third copy of the header where no partition lies.
  Common::Error e =
      disk->gpt ? WriteCopies(disk, header, {privateStart + kHeaderCopies[0], privateStart + kHeaderCopies[1]},
                              "PRIVHEAD")
                : WriteCopies(disk, header,
                              {privateStart + kHeaderCopies[0], privateStart + kHeaderCopies[1], kMbrHeaderSector},
                              "PRIVHEAD");
  if (e.Failed()) return e;
  toc.StoreChecksum();
  if (e = WriteCopies(disk, toc,
                      {privateStart + kTocCopies[0], privateStart + kTocCopies[1], privateStart + kTocCopies[2],
                       privateStart + kTocCopies[3]},
                      "TOCBLOCK");
      e.Failed())
    return e;
  if (e = WriteCopies(disk, log0, {privateStart + kLogStart}, "KLOG"); e.Failed()) return e;
  if (e = WriteCopies(disk, log1, {privateStart + kLogStart + 1}, "KLOG"); e.Failed()) return e;
  if (e = WriteCopies(disk, vmdb, {privateStart + kConfigStart}, "VMDB"); e.Failed()) return e;
  return Common::Error();
}

// The empty slots, a sector (four slots) at a time, up to `groupSlots`
// (the group header's count) and what this disk's region holds.
Common::Error WriteEmptySlots(LdmDisk* disk, unsigned long long privateStart, unsigned long long groupSlots) {
  const unsigned long long slots = std::min<unsigned long long>(groupSlots, kConfigSectors * kSlotsPerSector);
  unsigned char sector[kLdmSectorSize];
  (void)disk->LockDisk();
  Common::Error e;
  for (unsigned long long first = kLdmFirstVblk; first < slots && e.IsSuccess(); first += kSlotsPerSector) {
    std::memset(sector, 0, sizeof(sector));
    for (unsigned int i = 0; i < kSlotsPerSector && first + i < slots; ++i) {
      unsigned char* slot = sector + i * kLdmVblkSize;
      std::memcpy(slot, "VBLK", 4);
      Common::StoreBE32(slot + 4, static_cast<std::uint32_t>(first + i));
    }
    e = disk->Write(privateStart + kConfigStart + first / kSlotsPerSector, sector, 1);
    if (e.Failed()) LdmLogFast("Failed to init VBLK");
  }
  (void)disk->UnlockDisk();
  return e;
}

} }  // namespace convert_cpp

Common::Error LdmDgAccess::PlaceDatabaseAreas(LdmDisk* disk, PSDriverFactory& factory, LdmAreaPlacement& area) {
  const AdvancedLocus locus = NamedVars::Get(disk->disk->GetProperties(), Key::AdvancedLocus);
  const unsigned long long track = locus.GetLocus().sector;
  const unsigned long long total = locus.GetMaxSector() + 1;
  auto behindStart = [total](unsigned long long start) {
    // Clear of the backup table at the disk's end.
    return total > start + convert_cpp::kGptBackupSectors ? total - start - convert_cpp::kGptBackupSectors : 0;
  };
  if (!disk->gpt) {
    try {
      area.privateStart = ComputePrivAreaLocation(disk);
    } catch (const Common::Error& e) {
      if (e.GetCode() != ErrorCode::kLdmNoSpaceForDb) throw;
    }
    area.publicStart = track;
    area.publicLength = area.privateStart > track ? area.privateStart - track : 0;
    if (area.publicLength == 0) area.privateStart = 0;
  } else if (FindMSReservedArea(disk)) {
    const unsigned long long reservedEnd = GetMSReservedLastSector(disk);
    const unsigned long long metadata = FindPrivAreaLocation(disk);
    unsigned long long areaEnd = 0;
    if (metadata != 0) {
      area.privateStart = metadata;
      areaEnd = metadata + convert_cpp::kAreaSectors;
    } else if (reservedEnd != 0) {
      area.privateStart = reservedEnd - convert_cpp::kAreaSectors;
      areaEnd = reservedEnd;
    }
    area.publicStart = std::max(areaEnd, reservedEnd);
    area.publicLength = behindStart(area.publicStart);
  } else {
    unsigned long long first = 0, reservedStart = 0, reservedEnd = 0;
    if (Common::Error e = TryCreateMSReservedArea(disk, factory, {}, false, first, reservedStart, reservedEnd,
                                                  convert_cpp::kAreaSectors, &area.gptDriver);
        e.Failed())
      return e;
    if (reservedEnd - reservedStart > convert_cpp::kAreaSectors) area.madeReserved = reservedStart;
    area.privateStart = reservedEnd >= convert_cpp::kAreaSectors ? reservedEnd - convert_cpp::kAreaSectors : 0;
    if (reservedStart == first) {
      area.publicStart = std::max(area.privateStart + convert_cpp::kAreaSectors, reservedEnd);
      area.publicLength = behindStart(area.publicStart);
    } else {
      area.publicStart = first;
      area.publicLength = reservedStart - first;
    }
  }
  return Common::Error();
}

Common::Error LdmDgAccess::ConvertDiskToDynamic(LdmDisk* disk, bool, void*, bool write, PSDriverFactory& factory) {
  if (disk == nullptr || disk->disk == nullptr)
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER);
  // Placement.
  LdmAreaPlacement area;
  if (Common::Error e = PlaceDatabaseAreas(disk, factory, area); e.Failed()) return e;
  const unsigned long long privateStart = area.privateStart;
  unsigned long long publicStart = area.publicStart, publicLength = area.publicLength;
  PSDriver* gptDriver = area.gptDriver;
  const unsigned long long madeReserved = area.madeReserved;
  // A refusal before the partition phase takes back the reserved partition
  // made for the placement, so the driver's layer is as it was.
  auto refuse = [&](Common::Error e) {
    if (madeReserved != 0 && gptDriver != nullptr) {
      const PortionMap layer = gptDriver->GetLayer();
      const PSPortion* made =
          SearchGptPartitionOnDisk(disk, layer, LdmGptReservedType(), 0, 0, kGptTypeEqual | kGptPartition);
      for (const auto& [id, portion] : layer) {
        LdmLowerLayerVisitor kind(portion);
        if (kind.isGpt && kind.gptLocation->GetDiskId() == disk->GetLuid() && !portion.IsEmpty() &&
            kind.gptLocation->GetStart() == madeReserved && kind.gptLocation->GetPartitionType() == LdmGptReservedType())
          made = &portion;
      }
      if (made != nullptr) (void)LdmDeletePortion(&factory, *made);
    }
    return e;
  };
  if (privateStart == 0 || publicLength == 0) {
    LdmLogFast("ConvertDiskToDynamic: no place for the private area");
    return refuse(
        Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSpaceForDb, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE_FOR_DB));
  }

  const std::map<unsigned int, PSPortion> snapshot =
      computer != nullptr ? computer->portions : std::map<unsigned int, PSPortion>();
  convert_cpp::KeepOemInFront(disk, snapshot, privateStart, publicStart, publicLength);
  if (Common::Error e = ConvertDiskToDynamicMbrInternal1(disk, privateStart, publicStart, snapshot); e.Failed())
    return refuse(e);
  if (publicLength == 0)
    return refuse(
        Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSpaceForDb, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE_FOR_DB));
  LdmLogFast("ConvertDiskToDynamic: private area at %llu, public area %llu+%llu", privateStart, publicStart,
             publicLength);

  // The fresh database.
  unsigned char binaryGuid[16];
  LdmGenerateBinGuid(binaryGuid);
  char diskGuid[65] = {};
  LdmGuidToText(diskGuid, binaryGuid);
  const unsigned long long now = LdmGetCurrentTimeStamp();
  LdmPrivhead header = convert_cpp::FreshPrivhead(*this, diskGuid, now, privateStart, publicStart, publicLength);
  LdmTocBlock toc = convert_cpp::FreshToc();
  LdmLogSector log0 = convert_cpp::FreshLog(0), log1 = convert_cpp::FreshLog(1);
  LdmVmdb vmdb = convert_cpp::FreshVmdb(*this, now);
  if (write) {
    if (Common::Error e = convert_cpp::WriteFreshDatabase(disk, privateStart, header, toc, log0, log1, vmdb); e.Failed())
      return refuse(e);
  }
  const bool firstDisk = primaryDisk == nullptr;
  if (firstDisk) std::memcpy(databaseHeader, vmdb.Bytes(), kLdmSectorSize);

  if (write) {
    if (Common::Error e = convert_cpp::WriteEmptySlots(disk, privateStart, GetSlotCount()); e.Failed())
      return refuse(e);
  }

  // The disk record and the disk object.
  auto owned = std::make_unique<LdmRecord>();
  owned->kind = LdmRecordDisk;
  owned->version = 3;
  owned->flags = 0;
  owned->rid = GenerateRid();
  // Whole arrays of one size, the last byte zero: a bounded string copy
  // here only draws GCC's truncation warning in optimised builds.
  static_assert(sizeof(owned->diskGuid) == sizeof(diskGuid) && sizeof(disk->diskGuid) == sizeof(diskGuid));
  std::memcpy(owned->diskGuid, diskGuid, sizeof(diskGuid));
  owned->diskFlags = 0;
  owned->logId = GenerateLogCommitId();
  LdmRecord* record = AdoptRecord(std::move(owned));
  GenerateDiskName(record);

  disk->rid = record->rid;
  disk->state = LdmDiskDynamic;
  std::memcpy(disk->diskGuid, diskGuid, sizeof(diskGuid));
  std::memcpy(disk->hostGuid, hostGuid, sizeof(disk->hostGuid));
  std::memcpy(disk->groupGuid, groupGuid, sizeof(disk->groupGuid));
  std::memcpy(disk->groupName, groupName, sizeof(disk->groupName));
  disk->privateStart = privateStart;
  disk->privateLength = convert_cpp::kAreaSectors;
  disk->publicStart = publicStart;
  disk->publicLength = publicLength;
  disk->databaseState = write ? LdmDatabaseValid : LdmDatabaseCreated;
  disk->databaseStamp = 0;
  disk->configStart = privateStart + convert_cpp::kConfigStart;
  disk->configSize = convert_cpp::kConfigSectors;
  disk->logStart = privateStart + convert_cpp::kLogStart;
  disk->logSize = convert_cpp::kLogSectors;
  disk->headerCopy[0] = privateStart + convert_cpp::kHeaderCopies[0];
  disk->headerCopy[1] = privateStart + convert_cpp::kHeaderCopies[1];
  disk->firstHeaderSector = convert_cpp::kMbrHeaderSector;
  disk->header = std::make_unique<LdmPrivhead>(header);
  AddDisk(disk);
  if (firstDisk) primaryDisk = disk;

  disk->GetLdmPartSpaces();
  disk->GetLdmFreeSpaces();

  // The partition phase; with `write` off its requests change the drivers'
  // layers only, and no table is written.
  Common::Error phase = disk->gpt ? ConvertDiskToDynamicGptInternal(disk, factory, gptDriver, write)
                                  : ConvertDiskToDynamicMbrInternal(disk, privateStart, factory, snapshot, write, 0);
  if (phase.Failed()) return phase;

  disk->GetLdmPartSpaces();
  disk->GetLdmFreeSpaces();
  if (!write) return Common::Error();
  if (Common::Error e = Commit(); e.Failed()) return e;
  return disk->ClearDBLog2(0);
}

}  // namespace Fdisk
