#include "common/endian.h"
#include "fdisk/mbr_holder.h"

#include <cstring>
#include <vector>

#include "fdisk/adv_boot_ext.h"
#include "fdisk/chs.h"
#include "fdisk/computer.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/part_id.h"
#include "fdisk/part_types.h"
#include "fdisk/plain_disk.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/raw_scheme.h"
#include "fdisk/tree_op.h"

namespace mbr_holder_cpp { namespace {

void PackChs(unsigned char* chs, unsigned char lead, unsigned long long sector, const stddisk& disk, bool end) {
  bios_locus b;
  b.bytes = {lead, chs[0], chs[1], chs[2]};
  PackSector(b, sector, disk, end);
  chs[0] = b.bytes[1];
  chs[1] = b.bytes[2];
  chs[2] = b.bytes[3];
}

} }  // namespace mbr_holder_cpp

// ---- MbrTableEntry ----

void MbrTableEntry::ToBytes(unsigned char* out) const {
  out[0] = bootIndicator;
  std::memcpy(out + 1, firstChs, 3);
  out[4] = type;
  std::memcpy(out + 5, lastChs, 3);
  Common::StoreLE32(out + 8, firstSector);
  Common::StoreLE32(out + 12, sectorCount);
}

void MbrTableEntry::FromBytes(const unsigned char* in) {
  bootIndicator = in[0];
  autoActive = false;
  std::memcpy(firstChs, in + 1, 3);
  type = in[4];
  std::memcpy(lastChs, in + 5, 3);
  firstSector = Common::LoadLE32(in + 8);
  sectorCount = Common::LoadLE32(in + 12);
}

// ---- MbrBaseHolder ----

MbrBaseHolder::~MbrBaseHolder() = default;

MbrTableEntry* MbrBaseHolder::GetOwnEntry() const {
  holder* parent = GetParent();
  if (!parent || GetSlot() >= kMbrSlots) return nullptr;
  MbrTableEntry* table = parent->GetPartitionTable();
  return table ? &table[GetSlot()] : nullptr;
}

void MbrBaseHolder::ChangeEpilogue(bool mark) { HolderChangeEpilogue(this, mark); }

holder* MbrBaseHolder::CreatePartition(unsigned long long start, unsigned long long offset, unsigned long long size,
                                       create_part_params& params, bool mark) {
  stddisk* disk = GetDisk();
  if (!disk) return nullptr;
  // An MBR entry addresses 32 bits: a partition beyond them is refused
  // rather than cut to a different place.
  const unsigned long long last = size ? start + size - 1 : start;
  if (offset > 0xFFFFFFFFull || size > 0xFFFFFFFFull || last > 0xFFFFFFFFull || last < start || offset > start) {
    return nullptr;
  }

  holder* table = nullptr;
  unsigned int slot = 0;
  if (params.primary) {
    table = disk->GetMbr(kPSCurrent);
    MbrTableEntry* entries = table ? table->GetPartitionTable() : nullptr;
    if (!entries) return nullptr;
    slot = kMbrSlots;
    for (unsigned int i = 0; i < kMbrSlots && slot == kMbrSlots; ++i)
      if (entries[i].IsFree()) slot = i;
    if (slot == kMbrSlots) return nullptr;
  } else {
    unsigned char found = kMbrSlots;
    holder* before = FindNearestTableBefore(disk, start, found);
    MbrTableEntry* entries = before ? before->GetPartitionTable() : nullptr;
    if (!entries || found >= kMbrSlots) return nullptr;
    auto* ebr = new MbrTableHolder(disk, start - offset, found, before);
    MbrTableEntry& link = entries[found];
    if (link.IsFree()) {
      link.type = 0x05;
    } else {
      // The new EBR goes into the chain in front of the one this entry links.
      MbrTableEntry& moved = ebr->GetPartitionTable()[1];
      moved = link;
      moved.type = 0x05;
      if (holder* next = link.child) {
        next->SetParent(ebr);
        next->SetSlot(1);
      }
    }
    link.child = ebr;
    before->SetWriteFlag(true);
    unsigned long long base = 0;
    if (!ebr->IsPrimary()) {
      holder* first = ebr->GetParent();
      while (first && !first->IsPrimary()) first = first->GetParent();
      base = first ? first->GetStart() : 0;
    }
    link.firstSector = static_cast<unsigned int>(ebr->GetStart() - base);
    table = ebr;
    slot = 0;
  }

  if (params.mbrSlot < kMbrSlots) {
    FreeIndex(table, params.mbrSlot);
    slot = params.mbrSlot;
  }
  const unsigned int id = params.partitionId ? params.partitionId : GeneratePartitionIdNew();
  auto* partition = new MbrPartitionHolder(disk, start, size, slot, table, id);
  MbrTableEntry& entry = table->GetPartitionTable()[slot];
  entry = MbrTableEntry();
  mbr_holder_cpp::PackChs(entry.firstChs, entry.bootIndicator, start, *disk, false);
  mbr_holder_cpp::PackChs(entry.lastChs, params.mbrType, last, *disk, true);
  entry.type = params.mbrType;
  entry.firstSector = static_cast<unsigned int>(offset);
  entry.sectorCount = static_cast<unsigned int>(size);
  entry.child = partition;
  (void)CompleteCreate(mark, params, partition);
  return partition;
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
  const unsigned int old = entry->hiddenMode;
  entry->hiddenMode = mode;
  da_computer* computer = GetComputer();
  ChangeEpilogue(mark);
  vol_handler* handler = GetVolHandler();
  if (!mark || !handler || !computer || !(computer->GetStartupFlags() & kStartupHiddenOnSystem)) return;
  // The system's volume follows: a partition hidden from the system loses
  // its volume and gets it back when it shows again.
  if (mode == hidden_zero_type) {
    (void)handler->VolDelete();
  } else if (old == hidden_zero_type) {
    (void)handler->VolCreate(this);
  } else if (mode == hidden_none) {
    (void)handler->VolUnhide();
  }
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
  for (unsigned int i = 0; i < kMbrSlots; ++i) {
    table[i].bootIndicator = i == GetSlot() ? 0x80 : 0x00;
    table[i].autoActive = false;
  }
  ChangeEpilogue(mark);
}

void MbrPartitionHolder::SetSkip(bool skip) {
  stddisk* disk = GetDisk();
  if (!disk || !GetParent()) return;
  const unsigned int state = GetSkipState();
  if ((skip && state == kSkipIncluded) || (!skip && state != kSkipIncluded)) FlipValidLetterInt(this);
  if (skip) {
    SetSkipState(kSkipExplicit);
    // An EBR left with nothing included below it is excluded with it.
    for (holder* table = GetParent(); table && table->GetParent() && table->GetSkipState() == kSkipIncluded;
         table = table->GetParent()) {
      const MbrTableEntry* entries = table->GetPartitionTable();
      if (!entries) break;
      unsigned int partitions = 0;
      unsigned int others = 0;
      for (unsigned int i = 0; i < kMbrSlots; ++i) {
        const holder* child = entries[i].child;
        if (!child || child->GetSkipState() != kSkipIncluded) continue;
        if (child->IsPartition()) {
          ++partitions;
        } else {
          ++others;
        }
      }
      if (partitions > 0 || others > 1) break;
      table->SetSkipState(kSkipBelowExcluded);
    }
  } else {
    SetSkipState(kSkipIncluded);
    std::vector<holder*> explicitOnes;
    AllPSHolderIterator it(disk, kIterPlain, nullptr);
    do {
      if (it.Do()) break;
      holder* h = it.GetHolderPtr();
      if (!h || it.GetType() == 0) continue;
      if (h->GetSkipState() == kSkipBelowExcluded) h->SetSkipState(kSkipIncluded);
      if (h->GetSkipState() == kSkipExplicit) explicitOnes.push_back(h);
    } while (it.While(nullptr, nullptr));
    // The partitions still excluded mark their tables again.
    for (holder* h : explicitOnes) {
      if (h->GetSkipState() == kSkipExplicit) h->SetSkip(true);
    }
  }
  TreeRefresh(disk->GetComputer(), 0);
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
