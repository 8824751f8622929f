#include "fdisk/ver2c/ldm/group_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/endian.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/database_scan.h"
#include "fdisk/ver2c/ldm/discovery.h"
#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {
namespace group_reader_cpp { namespace {

void TraceRecord(const LdmRecord& r) {
  LdmLogFast("- - - - - - - - - - - - - - - - - - - - - - - - - - - - - -");
  switch (r.kind) {
    case LdmRecordVolume:
      LdmLogFast("  Volume   = '%s'", r.name);
      LdmLogFast("    RID      = %x", static_cast<unsigned int>(r.rid));
      LdmLogFast("    VolType  = '%s'", r.volumeTypeText);
      LdmLogFast("    VolNum   = %x", r.volumeNumber);
      LdmLogFast("    NumChild = %x", r.plexCount);
      LdmLogFast("    VolSize  = %x", static_cast<unsigned int>(r.volumeSize));
      LdmLogFast("    NtMntName= '%s'", r.driveHint);
      break;
    case LdmRecordPlex:
      LdmLogFast("  Plex     = '%s'", r.name);
      LdmLogFast("    RID      = %x", static_cast<unsigned int>(r.rid));
      LdmLogFast("    Layout   = %x", r.layout);
      LdmLogFast("    Parent   = %x", static_cast<unsigned int>(r.parentRid));
      break;
    case LdmRecordSubdisk:
      LdmLogFast("  Sdisk   = '%s'", r.name);
      LdmLogFast("    RID     = %x", static_cast<unsigned int>(r.rid));
      LdmLogFast("    Start   = %x", static_cast<unsigned int>(r.start));
      LdmLogFast("    Size    = %x", static_cast<unsigned int>(r.size));
      LdmLogFast("    PlexRID = %x", static_cast<unsigned int>(r.plexRid));
      LdmLogFast("    DiskRID = %x", static_cast<unsigned int>(r.diskRid));
      break;
    case LdmRecordDisk:
      LdmLogFast("  Disk    = '%s'", r.name);
      LdmLogFast("    RID     = %x", static_cast<unsigned int>(r.rid));
      LdmLogFast("    AltName = '%s'", r.altName);
      LdmLogFast("    Flags   = %x", r.diskFlags);
      break;
    case LdmRecordDiskGroup:
      LdmLogFast("  Dg        = '%s'", r.name);
      LdmLogFast("    RID     = %x", static_cast<unsigned int>(r.rid));
      LdmLogFast("    DgGUID  = '%s'", r.groupGuid);
      break;
    default:
      break;
  }
}

// The group's disk of a disk record: its GUID text, which a version-4
// record forms from its binary GUID, so disks of both versions are found.
LdmDisk* DiskOfRecord(const LdmDgAccess& group, const LdmRecord& record) {
  for (LdmDisk* d = group.disks; d != nullptr; d = d->nextInGroup)
    if (d->state != LdmDiskMissing && std::strncmp(d->diskGuid, record.diskGuid, 64) == 0) return d;
  return nullptr;
}

} }  // namespace group_reader_cpp

unsigned int LdmGetDiskType(LdmDisk* disk) {
  if (disk->state == LdmDiskUnknown) (void)disk->GetDiskType();
  return disk->state;
}

Common::Error LdmDgUpdate(LdmComputer* computer, LdmDgAccess* group) {
  LdmLogOn();
  const unsigned long long stored = group->databaseStamp;
  LdmLogFast("Default Dg DB Timestamp = %llx", stored);
  LdmLogFast("--------------------------");
  LdmLogFast("Scan Dg = '%s'", group->groupName);
  LdmDisk* primary = LdmChoosePrimaryDisk(*group, [](LdmDisk& d) { (void)d.ValidateDB(); });
  if (primary == nullptr) {
    LdmLogFast("No primary disk selected");
    return Common::Error();
  }
  LdmLogFast("Primary disk selected");
  LdmLogFast("Read Database from primary disk");
  std::memset(group->databaseHeader, 0, sizeof(group->databaseHeader));
  if (group->ReadDatabaseHeader().Failed()) LdmLogFast("Error read VMDB");
  group->lastUsedBlock = 0;
  group->commitCounter = std::max(Common::LoadBE64(group->databaseHeader + 0x75), Common::LoadBE64(group->databaseHeader + 0x7D));
  LdmLogFast("Next Log Commit Id = %llx", group->commitCounter);

  // The slot count was checked against the configuration region when the
  // disk was validated; the scan is bounded by the region all the same.
  const unsigned int slots = group->GetSlotCount();
  const unsigned long long regionSlots = primary->configSize * (kLdmSectorSize / kLdmVblkSize);
  const unsigned int area = static_cast<unsigned int>(std::min<unsigned long long>(regionSlots, 0xFFFFFFFFULL));
  LdmDatabaseScan scan = LdmScanDatabase(slots == 0 ? 0 : slots - 1, area,
                                         [group](unsigned int slot, unsigned char* out) { return group->ReadVblk(slot, out); });
  group->lastUsedBlock = scan.lastUsedBlock;
  for (LdmRawRecord& raw : scan.records) {
    auto record = std::make_unique<LdmRecord>(static_cast<unsigned int>(raw.blocks.size() / kLdmVblkSize));
    record->blocks = std::move(raw.blocks);
    if (!record->UnpackRecord()) {
      LdmLogFast("  Record at %x refused", raw.firstBlock);
      continue;
    }
    if (LdmRecord* earlier = group->FindByRid(record->rid)) {
      // The later copy's first fragment wins, decoded again over the
      // earlier record.
      std::memcpy(earlier->blocks.data(), record->blocks.data(), kLdmVblkSize);
      if (!earlier->UnpackRecord()) LdmLogFast("  Record %x refused", static_cast<unsigned int>(earlier->rid));
      continue;
    }
    group->AdoptRecord(std::move(record));
  }
  LdmLogFast("Dirty Region Mark = %x", group->lastUsedBlock);
  LdmLogFast("Preprocess Database");

  group->RemoveCrossLinks();
  (void)group->RebornCrossLinks();
  std::vector<LdmRecord*> diskRecords;
  for (LdmRecord* r = group->records; r != nullptr; r = r->next) {
    group_reader_cpp::TraceRecord(*r);
    if (r->kind == LdmRecordDisk) diskRecords.push_back(r);
  }
  for (LdmRecord* r : diskRecords) {
    if (LdmDisk* d = group_reader_cpp::DiskOfRecord(*group, *r)) {
      d->rid = r->rid;
      d->LogDiskType();
      LdmLogFast("     DB Time  = %08x%08x", static_cast<unsigned int>(d->databaseStamp >> 32),
                 static_cast<unsigned int>(d->databaseStamp));
      LdmLogFast("     PubStart = %llx", d->publicStart);
      LdmLogFast("     PubEnd   = %x", static_cast<unsigned int>(d->publicStart + d->publicLength - 1));
      d->LogPartSpace();
      d->GetLdmFreeSpaces();
      d->LogFreeSpace();
      continue;
    }
    auto* missing = new LdmDisk(group, r);
    group->AddDisk(missing);
    if (computer != nullptr) {
      computer->AddDisk(missing);
    }
    missing->LogDiskType();
  }
  group->nextRid = group->FindMaxRid() + 1;
  LdmLogFast("Next Database RID = %x", static_cast<unsigned int>(group->nextRid));
  LdmLogFast("------------ Volume Info --------------");
  for (LdmRecord* r = group->records; r != nullptr; r = r->next) {
    if (r->kind != LdmRecordVolume) continue;
    // The computer owns the object; a group without one gets none.
    if (group->FindLdmVolumeByRid(r->rid) == nullptr && group->GetLocalLdmComputer() != nullptr) new LdmVolume(r, group);
    LdmLogFast("- - - - - - - - - - - - - - - -");
    LdmLogFast("  Volume   = '%s'", r->name);
    LdmLogFast("    RID      = %x", static_cast<unsigned int>(r->rid));
    LdmLogFast("    %s", LdmVolTypeWord(group->GetVolumeType(r)));
    switch (group->GetVolumeState(r)) {
      case LdmVolStateHealthy: LdmLogFast("    HEALTHY"); break;
      case LdmVolStateDegraded: LdmLogFast("    FAILED REDUNDANCY"); break;
      case LdmVolStateFailed: LdmLogFast("    FAILED"); break;
      default: LdmLogFast("    !!! INVALID !!!"); break;
    }
  }
  return Common::Error();
}

Common::Error LdmInit(const std::map<unsigned int, Disk*>& disks, const std::map<unsigned int, PSPortion>&,
                      LdmComputer* computer) {
  LdmLogOff();
  std::unique_ptr<LdmComputer> own;
  if (computer == nullptr) {
    LdmLogOn();
    LdmLogFast("******* PANIC:  NO LDM COMPUTER DEFINED ***********");
    own = std::make_unique<LdmComputer>();
    computer = own.get();
  }
  for (const auto& [id, engine] : disks) {
    if (engine == nullptr || engine->GetSimpleDisk() == nullptr || engine->GetSimpleDisk()->GetSectorSize() != kLdmSectorSize)
      continue;
    auto* disk = new LdmDisk(engine, computer);
    computer->AddDisk(disk);
    disk->state = LdmGetDiskType(disk);
    if (disk->state == LdmDiskDynamic && disk->ReadPrivHead().GetCode() == ErrorCode::kLdmDbCorrupted)
      LdmLogFast("LDM disk PRIVHEAD sec 6 corrupted");
    if (disk->state == LdmDiskDynamic) disk->GetLdmPartSpaces();
  }
  LdmLogFast("Building List of Disk Groups");
  unsigned int index = 1;
  for (LdmDisk* disk = computer->disks; disk != nullptr; disk = disk->nextInComputer) {
    if (disk->state != LdmDiskDynamic || disk->group != nullptr) continue;
    LdmDgAccess* group = computer->FindGroupByDisk(disk);
    if (group == nullptr) {
      group = new LdmDgAccess(disk);
      group->groupIndex = index++;
      computer->AddGroup(group);
    }
    group->AddDisk(disk);
  }
  for (LdmDgAccess* group = computer->groups; group != nullptr; group = group->next) (void)LdmDgUpdate(computer, group);
  LdmLogOn();
  computer->DeterminateRootLikeDg();
  LdmShowVol(computer);
  return Common::Error();
}

Common::Error LdmComputer::CreateNewRootDgFromDisk(LdmDisk* disk, LdmDgAccess** out) {
  disk->InternalReinit();
  disk->state = LdmGetDiskType(disk);
  if (disk->state != LdmDiskDynamic) return Common::Error();
  if (disk->ReadPrivHead().GetCode() == ErrorCode::kLdmDbCorrupted) {
    LdmLogFast("LDM disk PRIVHEADs corrupted");
    disk->state = LdmDiskCorrupted;
    return Common::Error();
  }
  disk->GetLdmPartSpaces();
  LdmDgAccess* group = FindGroupByDisk(disk);
  if (group == nullptr) {
    group = new LdmDgAccess(disk);
    group->groupIndex = 1;
    AddGroup(group);
  }
  group->AddDisk(disk);
  (void)LdmDgUpdate(this, group);
  DeterminateRootLikeDg();
  if (out != nullptr) *out = group;
  return Common::Error();
}

}  // namespace Fdisk
