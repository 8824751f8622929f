#include "fdisk/mbr_holder.h"

#include <cstring>

#include "fdisk/adv_boot_ext.h"
#include "fdisk/computer.h"
#include "fdisk/part_types.h"
#include "fdisk/plain_disk.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/raw_scheme.h"
#include "fdisk/tree_op.h"

namespace {

void PutLe32(unsigned char* p, unsigned int v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

unsigned int GetLe32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<unsigned int>(p[3]) << 24);
}

}  // namespace

// ---- MbrTableEntry ----

void MbrTableEntry::ToBytes(unsigned char* out) const {
  out[0] = bootIndicator;
  std::memcpy(out + 1, firstChs, 3);
  out[4] = type;
  std::memcpy(out + 5, lastChs, 3);
  PutLe32(out + 8, firstSector);
  PutLe32(out + 12, sectorCount);
}

void MbrTableEntry::FromBytes(const unsigned char* in) {
  bootIndicator = in[0];
  std::memcpy(firstChs, in + 1, 3);
  type = in[4];
  std::memcpy(lastChs, in + 5, 3);
  firstSector = GetLe32(in + 8);
  sectorCount = GetLe32(in + 12);
}

// ---- MbrBaseHolder ----

MbrBaseHolder::~MbrBaseHolder() = default;

MbrTableEntry* MbrBaseHolder::GetOwnEntry() const {
  holder* parent = GetParent();
  if (!parent || GetSlot() >= kMbrSlots) return nullptr;
  MbrTableEntry* table = parent->GetPartitionTable();
  return table ? &table[GetSlot()] : nullptr;
}

void MbrBaseHolder::ChangeEpilogue(bool mark) {
  stddisk* disk = GetDisk();
  da_computer* computer = disk ? disk->GetComputer() : nullptr;
  if (mark) {
    if (GetParent()) GetParent()->SetWriteFlag(true);
    TreeOperation(computer, true, disk, tree_operation_plain);
  } else {
    TreeOperation(computer, false, nullptr, tree_operation_plain);
  }
}

holder* MbrBaseHolder::CreatePartition(unsigned long long, unsigned long long, unsigned long long,
                                       create_part_params&, bool) {
  // Creating MBR partitions comes with the MBR holders' own change set.
  return nullptr;
}

Common::Error MbrBaseHolder::DestroyPS(InitPSData* data) {
  stddisk* disk = GetDisk();
  if (!disk) return Common::Error();
  if (data) data->ntSignature = disk->GetNtSerial();
  disk->SetNtSerial(0);
  return ClearDiskSector(0);
}

Common::Error MbrBaseHolder::FixPSSize(bool mark) {
  stddisk* disk = GetDisk();
  if (!disk) return Common::Error();
  if (mark) {
    if (holder* mbr = disk->GetMbr(kPSCurrent)) mbr->SetWriteFlag(true);
  }
  TreeOperation(disk->GetComputer(), mark, disk, tree_operation_plain);
  return Common::Error();
}

unsigned char MbrBaseHolder::GetPartitionType() const {
  if (!GetDisk()) return 0;
  if (IsMbr()) return GetDisk()->GetUserLbaFlag();
  const MbrTableEntry* entry = GetOwnEntry();
  return entry ? entry->type : 0;
}

bool MbrBaseHolder::IsActive() const {
  const MbrTableEntry* entry = GetOwnEntry();
  return IsPrimary() && entry && (entry->bootIndicator & 0x80) != 0;
}

hidden_mode MbrBaseHolder::IsHidden() const {
  const MbrTableEntry* entry = GetOwnEntry();
  return entry ? static_cast<hidden_mode>(entry->hiddenMode) : hidden_none;
}

bool MbrBaseHolder::IsPrimary() const { return GetParent() && !GetParent()->GetParent(); }

void MbrBaseHolder::SetDiskCreatableFlagsAccordingToPartitionTable() {
  stddisk* disk = GetDisk();
  if (!disk || disk->GetUnsupPartStruc() != 0) return;
  holder* mbr = disk->GetMbr(kPSCurrent);
  MbrTableEntry* table = mbr ? mbr->GetPartitionTable() : nullptr;
  if (!table) return;
  for (unsigned int i = 0; i < kMbrSlots; ++i) {
    const MbrTableEntry& e = table[i];
    const bool extended = IsTypeExtended(e.type);
    const bool skipped = !extended && e.child && e.child->GetSkipState() != kSkipIncluded;
    if (e.IsFree() || skipped || (extended && e.logicalCount == 0)) {
      for (unsigned int kind = 0; kind <= 2; ++kind)
        for (unsigned int mode = 0; mode <= 4; ++mode) disk->SetCreatable(kind, mode, true);
    } else if (extended) {
      for (unsigned int kind = 0; kind <= 1; ++kind)
        for (unsigned int mode = 0; mode <= 4; ++mode) disk->SetCreatable(kind, mode, true);
    } else if (IsTypeWinnt4(e.type)) {
      disk->SetLogicalPreferred(true);
    }
  }
}

void MbrBaseHolder::SetHidden(hidden_mode mode, bool mark) {
  MbrTableEntry* entry = GetOwnEntry();
  if (!entry || entry->hiddenMode == mode) return;
  entry->hiddenMode = mode;
  ChangeEpilogue(mark);
}

void MbrBaseHolder::SetLba(bool lba, bool mark) {
  MbrTableEntry* entry = GetOwnEntry();
  if (!entry) return;
  unsigned char type = entry->type;
  if (IsTable()) {
    type = lba ? 0x0F : 0x05;
  } else if (IsTypeFat16(type)) {
    type = lba ? 0x0E : CallGetFat16TypeCallBack(this);
  } else if (IsTypeFat32(type)) {
    type = lba ? 0x0C : 0x0B;
  }
  SetPartitionType(nullptr, type, mark);
}

void MbrBaseHolder::SetPartitionType(const FdiskGuid*, unsigned char type, bool mark) {
  MbrTableEntry* entry = GetOwnEntry();
  if (!entry || type == 0) return;
  const unsigned char old = entry->type;
  if (IsTypeExtended(old) && !IsTypeExtended(type)) return;
  if (!IsTypeExtended(old) && (IsTypeExtended(type) || IsTypeUnsup(type))) return;
  entry->type = type;
  ChangeEpilogue(mark);
}

void MbrBaseHolder::SetSuperIndex(unsigned int slot, bool mark) {
  holder* parent = GetParent();
  MbrTableEntry* entry = GetOwnEntry();
  if (!entry || slot >= kMbrSlots || GetSlot() == slot) return;
  const MbrTableEntry saved = *entry;
  *entry = MbrTableEntry();
  SetSlot(slot);
  FreeIndex(parent, slot);
  parent->GetPartitionTable()[slot] = saved;
  ChangeEpilogue(mark);
}

void MbrBaseHolder::FreeIndex(holder* table, unsigned int slot) {
  if (!table || slot >= kMbrSlots) return;
  MbrTableEntry* entries = table->GetPartitionTable();
  if (!entries || entries[slot].IsFree()) return;
  int freeBelow = -1;
  for (int k = static_cast<int>(slot) - 1; k >= 0; --k) {
    if (entries[k].IsFree()) {
      freeBelow = k;
      break;
    }
  }
  if (freeBelow >= 0) {
    for (unsigned int k = static_cast<unsigned int>(freeBelow); k < slot; ++k) {
      entries[k] = entries[k + 1];
      if (entries[k].child) entries[k].child->SetSlot(k);
    }
    return;
  }
  for (unsigned int up = slot + 1; up < kMbrSlots; ++up) {
    if (!entries[up].IsFree()) continue;
    for (unsigned int k = up; k > slot; --k) {
      entries[k] = entries[k - 1];
      if (entries[k].child) entries[k].child->SetSlot(k);
    }
    return;
  }
}

// ---- MbrPartitionHolder ----

MbrPartitionHolder::MbrPartitionHolder(stddisk* disk, unsigned long long start, unsigned long long size,
                                       unsigned int slot, holder* parent, unsigned int id)
    : holder(disk, start, size, slot, parent), BasePartitionHolder(id) {}

MbrPartitionHolder::MbrPartitionHolder(stddisk* disk, const holder* source, holder* parent)
    : holder(disk, source, parent), BasePartitionHolder(disk, source) {}

MbrPartitionHolder::~MbrPartitionHolder() { holder::SetVolHandler(nullptr); }

holder* MbrPartitionHolder::CloneForDisk(stddisk* disk, DiskPS&, holder* parent) const {
  auto* copy = new MbrPartitionHolder(disk, this, parent);
  if (parent && copy->GetSlot() < kMbrSlots) {
    if (MbrTableEntry* table = parent->GetPartitionTable()) table[copy->GetSlot()].child = copy;
  }
  return copy;
}

bool MbrPartitionHolder::Delete(unsigned int flags, create_part_params* saved) {
  if (saved) {
    saved->mbrSlot = static_cast<unsigned char>(GetSlot());
    saved->primary = IsPrimary() ? 1 : 0;
    saved->mbrType = GetPartitionType();
  }
  if (flags & 5) adv_boot_ext::Remove(*this, (flags & 4) != 0);
  if (MbrTableEntry* entry = GetOwnEntry()) *entry = MbrTableEntry();
  (void)CompleteDelete(flags, saved);
  return true;
}

void MbrPartitionHolder::SetActive(bool mark) {
  if (!IsPrimary()) return;
  MbrTableEntry* table = GetParent()->GetPartitionTable();
  for (unsigned int i = 0; i < kMbrSlots; ++i) table[i].bootIndicator = i == GetSlot() ? 0x80 : 0x00;
  ChangeEpilogue(mark);
}

void MbrPartitionHolder::SetSkip(bool skip) {
  if (!GetDisk() || !GetParent()) return;
  SetSkipState(skip ? kSkipExplicit : kSkipIncluded);
  TreeRefresh(GetDisk()->GetComputer(), 0);
}

// ---- MbrTableHolder ----

MbrTableHolder::MbrTableHolder(stddisk* disk, unsigned long long sector, unsigned int slot, holder* parent)
    : holder(disk, sector, 1, slot, parent), BaseMetaHolder(disk, sector, slot, parent) {}

MbrTableHolder::MbrTableHolder(stddisk* disk, const holder* source, holder* parent)
    : holder(disk, source, parent), BaseMetaHolder(source) {
  if (!source) return;
  if (MbrTableEntry* table = const_cast<holder*>(source)->GetPartitionTable()) {
    for (unsigned int i = 0; i < kMbrSlots; ++i) {
      m_table[i] = table[i];
      m_table[i].child = nullptr;
    }
  }
}

MbrTableHolder::~MbrTableHolder() { holder::SetVolHandler(nullptr); }

holder* MbrTableHolder::CloneForDisk(stddisk* disk, DiskPS& ps, holder* parent) const {
  auto* copy = new MbrTableHolder(disk, this, parent);
  if (parent) {
    if (copy->GetSlot() < kMbrSlots) {
      if (MbrTableEntry* table = parent->GetPartitionTable()) table[copy->GetSlot()].child = copy;
    }
  } else {
    ps.mbr = copy;
  }
  return copy;
}

unsigned int MbrTableHolder::GetNumber(number_order order) const {
  return order == number_order_0 && IsPrimary() ? GetSlot() + 1 : 0;
}
