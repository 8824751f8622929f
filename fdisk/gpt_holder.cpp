#include "fdisk/gpt_holder.h"

#include <algorithm>
#include <cstring>

#include "common/text_table.h"
#include "fdisk/adv_boot_ext.h"
#include "fdisk/chs.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/part_id.h"
#include "fdisk/plain_disk.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/stddisk.h"
#include "fdisk/tree_op.h"
#include "fdisk/vol_handler.h"

namespace gpt_holder_cpp { namespace {

void ClearEntry(GptTableEntry& entry) { entry = GptTableEntry(); }

// A name as an entry keeps it: up to the first zero unit, at most 36 units.
std::u16string EntryName(const std::basic_string<unsigned short>& name) {
  std::u16string out;
  for (unsigned short unit : name) {
    if (unit == 0 || out.size() >= kGptNameUnits) break;
    out.push_back(static_cast<char16_t>(unit));
  }
  return out;
}

// Runs the tree operation of a change; with mark, a table write that fails
// in it is returned (it also stays with the disk).
Common::Error TreeOperationReporting(stddisk* disk, bool mark) {
  const bool clean = disk->GetChangeError().IsSuccess();
  TreeOperation(disk->GetComputer(), mark, disk, tree_operation_plain);
  if (mark && clean && disk->GetChangeError().Failed()) return disk->GetChangeError();
  return Common::Error();
}

} }  // namespace gpt_holder_cpp

void SetProtectiveEntryRange(MbrTableEntry& entry, const stddisk& disk) {
  const unsigned long long last = disk.GetMaxAbsSector();
  bios_locus first;
  bios_locus end;
  first.bytes[0] = entry.bootIndicator;
  end.bytes[0] = entry.type;
  (void)PackSector(first, 1, disk, false);
  (void)PackSector(end, last, disk, true);
  // Bytes 1 to 3 of a packed address are the entry's CHS field.
  std::memcpy(entry.firstChs, first.bytes.data() + 1, 3);
  std::memcpy(entry.lastChs, end.bytes.data() + 1, 3);
  entry.firstSector = 1;
  entry.sectorCount = last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned int>(last);
}

// ---- GptBaseHolder ----

GptTableEntry* GptBaseHolder::MainEntries(GptTableHolder** table, GptTableHeader** header) const {
  stddisk* disk = GetDisk();
  return GetGptEntries(disk ? disk->GetMainPSHolder(kPSCurrent) : nullptr, table, header);
}

void GptBaseHolder::ChangeEpilogue(bool mark) { HolderChangeEpilogue(this, mark); }

void GptBaseHolder::AssignFirstPrimaryLetters(letter_order order, char& next) {
  if (order != letter_order_7 || !GetDisk()) return;
  GptTableHeader* header = nullptr;
  if (!MainEntries(nullptr, &header)) return;
  for (GptTableEntry& entry : header->entries) {
    holder* h = entry.entryHolder;
    if (!h || !IsGptTypeGeneral(entry.type) || IsEntryHidden(entry) || h->GetSkipState() != kSkipIncluded) continue;
    h->SetLetter(letter_order_7, next, 0);
  }
}

holder* GptBaseHolder::CreatePartition(unsigned long long start, unsigned long long /*offset*/,
                                       unsigned long long size, create_part_params& params, bool mark) {
  stddisk* disk = GetDisk();
  if (!disk || !IsGptTypeValid(params.gptType)) return nullptr;
  GptTableHolder* table = nullptr;
  GptTableHeader* header = nullptr;
  if (!MainEntries(&table, &header)) return nullptr;
  const std::size_t count = std::min<std::size_t>(header->entries.size(), header->entryCount);

  // The partition must lie in the usable area: anything else would cover a
  // table copy or sectors the disk does not have. While the backup still
  // has to move to the disk's end, its new place is not usable either.
  unsigned long long usableEnd = header->lastUsable;
  if (header->backupBoundary != 0) usableEnd = std::min(usableEnd, header->backupBoundary);
  if (size == 0 || start < header->firstUsable || start > usableEnd || size - 1 > usableEnd - start) return nullptr;

  std::size_t index = count;
  if (params.gptEntryIndex != -1) {
    const auto wanted = static_cast<unsigned int>(params.gptEntryIndex);
    if (wanted >= count) return nullptr;
    if (!header->entries[wanted].used) index = wanted;
  }
  for (std::size_t i = 0; i < count && index == count; ++i)
    if (!header->entries[i].used) index = i;
  if (index == count) return nullptr;

  // A partition without its own GUID gets a new one, which the caller's
  // record receives too. A GUID that cannot be made leaves everything as
  // it was rather than giving the partition none.
  if (params.partitionGuid.IsNull() && !Common::CreateGuid(params.partitionGuid, nullptr)) return nullptr;

  GptTableEntry& entry = header->entries[index];
  gpt_holder_cpp::ClearEntry(entry);
  entry.used = 1;
  entry.type = params.gptType;
  entry.unique = params.partitionGuid;
  entry.firstLba = start;
  entry.lastLba = start + size - 1;
  entry.attributes = params.gptAttributes;
  entry.name = gpt_holder_cpp::EntryName(params.partitionName);

  const unsigned int id = params.partitionId ? params.partitionId : GeneratePartitionIdNew();
  auto* partition = new GptPartitionHolder(disk, start, size, static_cast<unsigned int>(index), table, id);
  entry.entryHolder = partition;
  (void)CompleteCreate(mark, params, partition);
  return partition;
}

Common::Error GptBaseHolder::DestroyPS(InitPSData* data) {
  stddisk* disk = GetDisk();
  if (!disk) return Common::Error();
  const unsigned long long last = disk->GetMaxAbsSector();
  Common::Error result = ClearDiskSector(1);
  const Common::Error atLast = ClearDiskSector(last);
  if (result.IsSuccess()) result = atLast;

  GptTableHeader* header = nullptr;
  (void)MainEntries(nullptr, &header);
  // A disk that grew since its table was written keeps its backup header
  // further in.
  if (header && header->backupHeaderSector > 1 && header->backupHeaderSector < last) {
    const Common::Error old = ClearDiskSector(header->backupHeaderSector);
    if (result.IsSuccess()) result = old;
  }
  if (header) {
    if (data) data->guid = header->diskGuid;
    header->diskGuid = FdiskGuid();
  }

  Common::Error mbrResult;
  if (holder* mbr = disk->GetMbr(kPSCurrent)) mbrResult = mbr->DestroyPS(data);
  return result.Failed() ? result : mbrResult;
}

Common::Error GptBaseHolder::CopyDiskSignatures(unsigned int mode, stddisk& /*disk*/, bool mark,
                                                const DiskPSAndSignaturesState* state) {
  stddisk* disk = GetDisk();
  if (!disk) return Common::Error();
  GptTableHolder* table = nullptr;
  GptTableHeader* header = nullptr;
  GptTableEntry* entries = MainEntries(&table, &header);
  if (mode != signatures_copy_none) {
    if (!entries || !header) {
      return Common::Error(COMMON_LOCATION, kGptNoHeaderCode, TEXT_FDISK_ERROR_LEGACY_INTERNAL_NO_GPT_HEADER);
    }
    const auto* saved = dynamic_cast<const GptDiskPSAndSignaturesState*>(state);
    const bool all = !saved || mode == signatures_copy_renew_all ||
                     (mode == signatures_copy_keep_known && header->diskGuid != saved->diskGuid);
    if (all) (void)Common::CreateGuid(header->diskGuid, nullptr);
    for (std::size_t i = 0; i < header->entries.size(); ++i) {
      GptTableEntry& entry = header->entries[i];
      if (!entry.used) continue;
      bool renew = all;
      if (!all && mode == signatures_copy_keep_known)
        renew = GenGuidCheck_Find(saved->partitionGuids, static_cast<unsigned int>(i), entry.unique);
      if (!all && mode == signatures_copy_keep_in_place)
        renew = GenGuidCheck_Compare(saved->partitionGuids, static_cast<unsigned int>(i), entry.unique);
      if (renew) (void)Common::CreateGuid(entry.unique, nullptr);
    }
  }
  if (mark && table) table->SetWriteFlag(true);
  return gpt_holder_cpp::TreeOperationReporting(disk, mark);
}

Common::Error GptBaseHolder::FixPSSize(bool mark) {
  stddisk* disk = GetDisk();
  if (!disk) return Common::Error();
  const unsigned long long last = disk->GetMaxAbsSector();

  // The backup area takes the last v + 1 sectors. When a partition or the
  // primary area reaches into them the table cannot follow the disk's
  // size: it stays as it was rather than name a backup over a partition.
  GptTableHolder* table = nullptr;
  GptTableHeader* header = nullptr;
  (void)MainEntries(&table, &header);
  const bool moveBackup = table && header && header->backupHeaderSector != last;
  if (moveBackup) {
    const unsigned long long v = header->arrayLength;
    unsigned long long highest = header->firstUsable;
    for (const GptTableEntry& entry : header->entries)
      if (entry.used) highest = std::max(highest, entry.lastLba);
    if (last < v + 1 || last - v - 1 < highest)
      return Common::Error(COMMON_LOCATION, kGptBackupBeyondDiskCode, TEXT_FDISK_ERROR_GPT_BACKUP_BEYOND_DISK);
  }

  bool mbrChanged = false;
  if (holder* mbr = disk->GetMbr(kPSCurrent)) {
    MbrTableEntry* entries = mbr->GetPartitionTable();
    // A hybrid MBR's protective entry ends where its mirrors begin: widened
    // to the disk's end it would overlap them. Only an MBR that protects
    // alone follows the disk.
    for (unsigned int i = 0; entries && i < kMbrSlots; ++i)
      if (entries[i].type != 0 && entries[i].type != 0xEE) entries = nullptr;
    if (entries) {
      for (unsigned int i = 0; i < kMbrSlots; ++i) {
        if (entries[i].type != 0xEE) continue;
        unsigned char before[16];
        unsigned char after[16];
        entries[i].ToBytes(before);
        SetProtectiveEntryRange(entries[i], *disk);
        entries[i].ToBytes(after);
        mbrChanged = std::memcmp(before, after, sizeof before) != 0;
        if (mark) mbr->SetWriteFlag(true);
        break;
      }
    }
  }

  if (moveBackup) {
    header->backupHeaderSector = last;
    header->backupBoundary = last - header->arrayLength - 1;
    if (GptTableHolder* backup = table->GetBackupTable()) {
      backup->SetStart(header->backupBoundary + 1);
      backup->SetSize(last - header->backupBoundary);
    }
    if (mark) table->SetWriteFlag(true);
  }
  // A protective entry that changed alone reaches the disk too.
  if (!moveBackup && !(mark && mbrChanged)) return Common::Error();
  return gpt_holder_cpp::TreeOperationReporting(disk, mark);
}

std::unique_ptr<DiskPSAndSignaturesState> GptBaseHolder::GetDiskPSAndSignaturesState() const {
  auto state = std::make_unique<GptDiskPSAndSignaturesState>();
  GptTableHeader* header = nullptr;
  if (MainEntries(nullptr, &header) && header) {
    state->diskGuid = header->diskGuid;
    for (const GptTableEntry& entry : header->entries)
      if (entry.used) state->partitionGuids.push_back(entry.unique);
  }
  return state;
}

void GptBaseHolder::SetDiskCreatableFlagsAccordingToPartitionTable() {
  stddisk* disk = GetDisk();
  GptTableHeader* header = nullptr;
  if (!disk || !MainEntries(nullptr, &header)) return;
  for (const GptTableEntry& entry : header->entries) {
    const bool skipped = entry.entryHolder && entry.entryHolder->GetSkipState() != kSkipIncluded;
    if (entry.used && !skipped) continue;
    for (unsigned int mode = 0; mode <= 4; ++mode) disk->SetCreatable(2, mode, true);
    return;
  }
}

// ---- GptTableHolder ----

GptTableHolder::GptTableHolder(stddisk* disk, unsigned long long start, unsigned long long size, bool mark,
                               GptTableHeader* header, unsigned int slot, holder* parent)
    : holder(disk, start, size, slot, parent), BaseMetaHolder(disk, start, slot, parent), m_header(header) {
  BaseMetaHolder::SetWriteFlag(mark);
}

GptTableHolder::GptTableHolder(stddisk* disk, const holder* source, holder* parent)
    : holder(disk, source, parent), BaseMetaHolder(source) {
  BaseMetaHolder::SetWriteFlag(false);
  const auto* table = dynamic_cast<const GptTableHolder*>(source);
  if (!table || !table->m_header) return;
  m_header = std::make_unique<GptTableHeader>(*table->m_header);
  for (GptTableEntry& entry : m_header->entries) entry.entryHolder = nullptr;
}

GptTableHolder::~GptTableHolder() { holder::SetVolHandler(nullptr); }

holder* GptTableHolder::CloneForDisk(stddisk* disk, DiskPS& ps, holder* /*parent*/) const {
  // The place in the tree follows the source's role, not the walk's
  // parent: the primary and the backup have none, a reserved area hangs
  // under the primary.
  auto* copy = new GptTableHolder(disk, this, nullptr);
  if (m_backup) {
    ps.main = copy;
    return copy;
  }
  GptTableHeader* mainHeader = nullptr;
  GptTableHolder* mainTable = nullptr;
  GptTableEntry* entries = GetGptEntries(ps.main, &mainTable, &mainHeader);
  if (!GetParent()) {
    if (!mainTable) {
      delete copy;
      return nullptr;
    }
    mainTable->SetBackupTable(copy);
    return copy;
  }
  if (!entries || GetSlot() >= mainHeader->entries.size()) {
    delete copy;
    return nullptr;
  }
  copy->SetParent(mainTable);
  entries[GetSlot()].entryHolder = copy;
  return copy;
}

const FdiskGuid* GptTableHolder::GetGptDiskGuid() const { return m_header ? &m_header->diskGuid : nullptr; }

void GptTableHolder::SetWriteFlag(bool flag) {
  BaseMetaHolder::SetWriteFlag(flag);
  if (flag && m_backup) m_backup->SetWriteFlag(true);
}

// ---- GptPartitionHolder ----

GptPartitionHolder::GptPartitionHolder(stddisk* disk, unsigned long long start, unsigned long long size,
                                       unsigned int slot, holder* parent, unsigned int id)
    : holder(disk, start, size, slot, parent), BasePartitionHolder(id) {}

GptPartitionHolder::GptPartitionHolder(stddisk* disk, const holder* source, holder* parent)
    : holder(disk, source, parent), BasePartitionHolder(disk, source) {}

GptPartitionHolder::~GptPartitionHolder() { holder::SetVolHandler(nullptr); }

holder* GptPartitionHolder::CloneForDisk(stddisk* disk, DiskPS& ps, holder* /*parent*/) const {
  GptTableHolder* mainTable = nullptr;
  GptTableHeader* mainHeader = nullptr;
  GptTableEntry* entries = GetGptEntries(ps.main, &mainTable, &mainHeader);
  if (!entries || GetSlot() >= mainHeader->entries.size()) return nullptr;
  auto* copy = new GptPartitionHolder(disk, this, mainTable);
  entries[GetSlot()].entryHolder = copy;
  return copy;
}

GptTableEntry* GptPartitionHolder::GetMyEntry() const {
  GptTableHeader* header = nullptr;
  GptTableEntry* entries = GetGptEntries(GetParent(), nullptr, &header);
  if (!entries || GetSlot() >= header->entries.size()) return nullptr;
  return &entries[GetSlot()];
}

unsigned long long GptPartitionHolder::GetGptAttributes() const {
  const GptTableEntry* entry = GetMyEntry();
  return entry ? entry->attributes : 0;
}

const FdiskGuid* GptPartitionHolder::GetGptPartitionType() const {
  const GptTableEntry* entry = GetMyEntry();
  return entry ? &entry->type : nullptr;
}

const FdiskGuid* GptPartitionHolder::GetPartVolGuid() const {
  const GptTableEntry* entry = GetMyEntry();
  return entry ? &entry->unique : nullptr;
}

bool GptPartitionHolder::IsActive() const { return (GetGptAttributes() & kGptAttrLegacyBootable) != 0; }

hidden_mode GptPartitionHolder::IsHidden() const {
  const GptTableEntry* entry = GetMyEntry();
  if (!entry || !IsGptTypeGeneral(entry->type)) return hidden_none;
  return IsEntryHidden(*entry) ? hidden_yes : hidden_none;
}

bool GptPartitionHolder::Delete(unsigned int flags, create_part_params* saved) {
  GptTableEntry* entry = GetMyEntry();
  if (!entry) return false;
  if (saved) {
    saved->partitionGuid = entry->unique;
    saved->partitionName.assign(entry->name.begin(), entry->name.end());
    saved->gptEntryIndex = static_cast<int>(GetSlot());
    saved->gptType = entry->type;
    saved->gptAttributes = entry->attributes;
  }
  if (flags & 5) adv_boot_ext::Remove(*this, (flags & 4) != 0);
  gpt_holder_cpp::ClearEntry(*entry);
  (void)CompleteDelete(flags, saved);
  return true;
}

void GptPartitionHolder::SetActive(bool mark) {
  GptTableHeader* header = nullptr;
  if (!GetGptEntries(GetParent(), nullptr, &header)) return;
  for (std::size_t i = 0; i < header->entries.size(); ++i) {
    GptTableEntry& entry = header->entries[i];
    if (i == GetSlot()) {
      entry.attributes |= kGptAttrLegacyBootable;
    } else {
      entry.attributes &= ~kGptAttrLegacyBootable;
    }
  }
  ChangeEpilogue(mark);
}

void GptPartitionHolder::SetHidden(hidden_mode mode, bool mark) {
  GptTableEntry* entry = GetMyEntry();
  if (!entry || !IsGptTypeGeneral(entry->type) || IsHidden() == mode) return;
  if (mode == hidden_none) {
    entry->attributes &= ~kGptAttrHidden;
  } else {
    entry->attributes |= kGptAttrHidden;
  }
  ChangeEpilogue(mark);
  if (mark && mode == hidden_none) {
    if (vol_handler* handler = GetVolHandler()) (void)handler->VolUnhide();
  }
}

void GptPartitionHolder::SetPartitionType(const FdiskGuid* guid, unsigned char /*type*/, bool mark) {
  GptTableEntry* entry = GetMyEntry();
  if (!entry || !guid || !IsGptTypeValid(*guid)) return;
  entry->type = *guid;
  ChangeEpilogue(mark);
}

void GptPartitionHolder::SetSkip(bool skip) {
  stddisk* disk = GetDisk();
  if (!disk) return;
  SetSkipState(skip ? kSkipExplicit : kSkipIncluded);
  TreeRefresh(disk->GetComputer(), tree_operation_plain);
}

bool GptPartitionHolder::SkipSorting() const {
  const GptTableEntry* entry = GetMyEntry();
  return !entry || IsGptTypeSpecial(entry->type);
}

// ---- free functions ----

GptTableEntry* GetGptEntries(holder* h, GptTableHolder** table, GptTableHeader** header, bool) {
  auto* gpt = dynamic_cast<GptTableHolder*>(h);
  if (table) *table = gpt;
  if (header) *header = gpt ? gpt->GetHeader() : nullptr;
  if (!gpt || !gpt->GetHeader() || gpt->GetHeader()->entries.empty()) return nullptr;
  return gpt->GetHeader()->entries.data();
}

bool IsEntryHidden(const GptTableEntry& entry) { return (entry.attributes & kGptAttrHidden) != 0; }

bool GenGuidCheck_Find(const std::vector<FdiskGuid>& saved, unsigned int, const FdiskGuid& guid) {
  return std::find(saved.begin(), saved.end(), guid) == saved.end();
}

bool GenGuidCheck_Compare(const std::vector<FdiskGuid>& saved, unsigned int index, const FdiskGuid& guid) {
  return index >= saved.size() || saved[index] != guid;
}
