// The commit of a group's database: packing every record into the primary
// disk's slots, its header and stamps, and the copy of its configuration
// region to the other members.

#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/text_table.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/database_scan.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/private_area.h"
#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {
namespace commit_cpp { namespace {

constexpr unsigned int kSlotsPerSector = kLdmSectorSize / kLdmVblkSize;

void FillSlotHeader(unsigned char* fragment, unsigned int slot, unsigned int record, unsigned int index,
                    unsigned int count) {
  std::memcpy(fragment, "VBLK", 4);
  Common::StoreBE32(fragment + 0x04, slot);
  Common::StoreBE32(fragment + 0x08, record);
  Common::StoreBE16(fragment + 0x0C, static_cast<std::uint16_t>(index));
  Common::StoreBE16(fragment + 0x0E, static_cast<std::uint16_t>(count));
}

void EmptySlot(unsigned char* slot, unsigned int index) {
  std::memset(slot, 0, kLdmVblkSize);
  std::memcpy(slot, "VBLK", 4);
  Common::StoreBE32(slot + 0x04, index);
}

void Keep(Common::Error& first, const Common::Error& e) {
  if (e.Failed() && !first.Failed()) first = e;
}

} }  // namespace commit_cpp

Common::Error LdmDgAccess::Commit() {
  if (primaryDisk == nullptr) return Common::Error();
  Common::Error first = PackAndStoreDB();
  // A database refused before any write leaves every member as it was.
  if (first.GetCode() == ErrorCode::kLdmNoSpace) return first;
  for (LdmDisk* d = disks; d != nullptr; d = d->nextInGroup) {
    if (d == primaryDisk || d->state != LdmDiskDynamic) continue;
    commit_cpp::Keep(first, ReplicateDB(d));
  }
  return first;
}

Common::Error LdmDgAccess::PackAndStoreDB() {
  LdmLogFast("PackAndStoreDB: Lock primary disk");
  if (primaryDisk == nullptr) {
    LdmLogFast("PackAndStoreDB: No primary disk in this dg, pack cancelled");
    return Common::Error();
  }
  LdmDisk* primary = primaryDisk;

  // Sized first: a database that does not fit its slots is refused before
  // a single sector is written, so no member loses records.
  unsigned long long needed = 0;
  for (LdmRecord* r = records; r != nullptr; r = r->next) {
    r->UpdateNumberOfChilds();
    needed += r->GetPackSizeRecord();
  }
  const unsigned long long regionSlots = primary->configSize * commit_cpp::kSlotsPerSector;
  const unsigned long long slots = std::min<unsigned long long>(GetSlotCount(), regionSlots);
  if (slots < kLdmFirstVblk || needed > slots - kLdmFirstVblk) {
    LdmLogFast("PackAndStoreDB: database needs %llu slots, %llu free", needed,
               slots < kLdmFirstVblk ? 0ULL : slots - kLdmFirstVblk);
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmNoSpace, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE_DB);
  }

  (void)primary->LockDisk();
  Common::Error first;
  LdmLogFast("PackAndStoreDB: Pack database");
  unsigned int slot = kLdmFirstVblk;
  unsigned int number = 1;
  unsigned int counts[5] = {};
  for (LdmRecord* r = records; r != nullptr; r = r->next, ++number) {
    const unsigned int k = r->GetPackSizeRecord();
    if (k != r->blockCount) {
      r->blocks.assign(static_cast<std::size_t>(k) * kLdmFragmentSize, 0);
      r->blockCount = k;
    }
    r->PackRecord();
    for (unsigned int j = 0; j < k; ++j, ++slot) {
      unsigned char* fragment = r->blocks.data() + static_cast<std::size_t>(j) * kLdmFragmentSize;
      commit_cpp::FillSlotHeader(fragment, slot, number, j, k);
      Common::Error e = WriteVblk(slot, fragment, primary);
      if (e.Failed()) LdmLogFast("PackAndStoreDB: Error write VBLK");
      commit_cpp::Keep(first, e);
    }
    if (r->kind >= LdmRecordVolume && r->kind <= LdmRecordDisk) ++counts[r->kind];
  }

  LdmLogFast("PackAndStoreDB: Zero Unused DB Area");
  unsigned char empty[kLdmVblkSize];
  for (unsigned int s = slot; s <= lastUsedBlock && s < slots; ++s) {
    commit_cpp::EmptySlot(empty, s);
    commit_cpp::Keep(first, WriteVblk(s, empty, primary));
  }

  const unsigned long long logId = FindMaxLogCommitId();
  const unsigned long long now = LdmGetCurrentTimeStamp();
  LdmVmdb vmdb;
  std::memcpy(vmdb.Bytes(), databaseHeader, kLdmSectorSize);
  vmdb.SetStatus(1);
  vmdb.SetCommittedLogId(logId);
  vmdb.SetPendingLogId(logId);
  vmdb.SetVolumeCount(counts[LdmRecordVolume]);
  vmdb.SetVolumeCount2(counts[LdmRecordVolume]);
  vmdb.SetPlexCount(counts[LdmRecordPlex]);
  vmdb.SetPlexCount2(counts[LdmRecordPlex]);
  vmdb.SetSubdiskCount(counts[LdmRecordSubdisk]);
  vmdb.SetSubdiskCount2(counts[LdmRecordSubdisk]);
  vmdb.SetDiskCount(counts[LdmRecordDisk]);
  vmdb.SetTimeStamp(now);
  std::memcpy(databaseHeader, vmdb.Bytes(), kLdmSectorSize);
  Common::Error e = primary->Write(primary->configStart, vmdb.Bytes(), 1);
  if (e.Failed()) LdmLogFast("PackAndStoreDB: Update VMDB failed");
  commit_cpp::Keep(first, e);
  databaseStamp = now;
  primary->databaseStamp = now;

  // The header image keeps the number written, so the next commit writes a
  // larger one even without a new examination of the disk.
  const unsigned long long sequence = (primary->header ? primary->header->SequenceNumber() : 0) + 1;
  commit_cpp::Keep(first, UpdatePrivheadTimeStamp(primary, now, sequence));
  commit_cpp::Keep(first, primary->UpdateTOC(sequence));
  commit_cpp::Keep(first, primary->ClearDBLog(logId));
  if (primary->header) primary->header->SetSequenceNumber(sequence);

  LdmLogFast("PackAndStoreDB: Unlock Primary disk");
  (void)primary->UnlockDisk();
  LdmLogFast("PackAndStoreDB: Complete");
  return first;
}

Common::Error LdmDgAccess::ReplicateDB(LdmDisk* target) {
  if (target->state != LdmDiskDynamic)
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmInvalidDiskType, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_DISK_TYPE1);
  if (target == primaryDisk) return Common::Error();
  if (primaryDisk == nullptr)
    return Common::Error(COMMON_LOCATION, ErrorCode::kLdmDbCorrupted, TEXT_FDISK_ERROR_DRIVER_LDM_DB_CORRUPTED);
  LdmDisk* primary = primaryDisk;
  LdmLogFast("ReplicateDB: Lock Target ldisk");
  (void)target->LockDisk();
  LdmLogFast("ReplicateDB: Lock Primary ldisk");
  (void)primary->LockDisk();
  Common::Error first;

  const unsigned long long n = std::min(primary->configSize, target->configSize);
  LdmLogFast("ReplicateDB: TransferLen = %x", static_cast<unsigned int>(n));
  std::vector<unsigned char> sector(kLdmSectorSize);
  for (unsigned long long s = 0; s < n; ++s) {
    Common::Error e = primary->Read(primary->configStart + s, sector.data(), 1);
    if (e.Failed()) {
      // The target keeps its own sector rather than one that was never read.
      LdmLogFast("ReplicateDB: Error read primary disk sector");
      commit_cpp::Keep(first, e);
      continue;
    }
    e = target->Write(target->configStart + s, sector.data(), 1);
    if (e.Failed()) LdmLogFast("ReplicateDB: Error write target disk sector");
    commit_cpp::Keep(first, e);
  }
  if (primary->configSize < target->configSize) {
    LdmLogFast("ReplicateDB: Zero rest of unused area");
    unsigned char empty[kLdmVblkSize];
    const unsigned long long end = std::min<unsigned long long>(target->configSize * commit_cpp::kSlotsPerSector, GetSlotCount());
    for (unsigned long long s = primary->configSize * commit_cpp::kSlotsPerSector; s < end; ++s) {
      commit_cpp::EmptySlot(empty, static_cast<unsigned int>(s));
      Common::Error e = WriteVblk(static_cast<unsigned int>(s), empty, target);
      if (e.Failed()) LdmLogFast("ReplicateDB: Error write empty VBLK on target disk");
      commit_cpp::Keep(first, e);
    }
  }

  LdmLogFast("ReplicateDB: Update Disk Timestamp");
  // The number the primary disk was just given (its image holds it).
  const unsigned long long sequence = primary->header ? primary->header->SequenceNumber() : 1;
  const unsigned long long now = LdmGetCurrentTimeStamp();
  commit_cpp::Keep(first, UpdatePrivheadTimeStamp(target, now, sequence));
  commit_cpp::Keep(first, target->UpdateTOC(sequence));
  commit_cpp::Keep(first, target->ClearDBLog(FindMaxLogCommitId()));
  if (target->header) target->header->SetSequenceNumber(sequence);
  target->databaseStamp = databaseStamp;

  LdmLogFast("ReplicateDB: Unlock Primary Disk");
  (void)primary->UnlockDisk();
  LdmLogFast("ReplicateDB: Unlock Target Disk");
  (void)target->UnlockDisk();
  return first;
}

}  // namespace Fdisk
