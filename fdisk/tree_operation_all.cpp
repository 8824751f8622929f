#include "fdisk/tree_operation_all.h"

#include <vector>

#include "fdisk/computer.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/letters.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/part_types.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/raw_scheme.h"
#include "fdisk/stddisk.h"
#include "fdisk/tree_op.h"

namespace tree_operation_all_cpp { namespace {

bool HasDriveLetter(const holder* h, letter_order order) {
  const char letter = h ? h->GetLetter(order) : 0;
  return letter >= 'C' && letter <= 'Z';
}

MbrTableEntry* OwnEntry(holder* h) {
  holder* parent = h ? h->GetParent() : nullptr;
  MbrTableEntry* table = parent ? parent->GetPartitionTable() : nullptr;
  if (!table || h->GetSlot() >= kMbrSlots) return nullptr;
  return &table[h->GetSlot()];
}

// Whether the chain from the EBR table up to the first EBR must be reached
// through LBA.
bool ChainNeedsLba(holder* table, unsigned long long limit) {
  for (unsigned int depth = 0; table && table->GetParent() && depth < kMaxChainTables; ++depth) {
    if (table->GetStart() > limit) return true;
    if (MbrTableEntry* entries = table->GetPartitionTable()) {
      for (unsigned int i = 0; i < kMbrSlots; ++i) {
        holder* child = entries[i].child;
        if (child && child->IsPartition() && HasDriveLetter(child, letter_order_3) && child->GetEnd() > limit)
          return true;
      }
    }
    if (!table->GetParent()->GetParent()) break;  // the first EBR
    table = table->GetParent();
  }
  return false;
}

} }  // namespace tree_operation_all_cpp

void ClearSkipAll(da_computer* computer) {
  if (!computer || !computer->GetDisks().GetFirst()) return;
  bool changed = false;
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    if (!d->IsPresent()) continue;
    AllPSHolderIterator it(d, kIterPlain, nullptr);
    do {
      if (it.Do()) break;
      holder* h = it.GetHolderPtr();
      if (it.GetType() == 0 || !h || h->GetSkipState() == kSkipIncluded) continue;
      if (h->GetSkipState() == kSkipExplicit) FlipValidLetterInt(h);
      h->SetSkipState(kSkipIncluded);
      changed = true;
    } while (it.While(nullptr, nullptr));
  }
  if (changed) (void)TreeOperation(computer, false, nullptr, tree_operation_plain);
}

bool SetLbaAll(da_computer* computer, bool lba, stddisk* disk, bool mark) {
  // The CHS forms, for every holder of every loaded computer that passes.
  for (holder* h = GetNextHolder(nullptr, nullptr); h; h = GetNextHolder(h, nullptr)) {
    stddisk* d = h->GetDisk();
    da_computer* c = d ? d->GetComputer() : nullptr;
    if (!c || (disk && d != disk) || (computer && c != computer)) continue;
    if (h->IsHidden() != hidden_none) continue;
    MbrTableEntry* entry = tree_operation_all_cpp::OwnEntry(h);
    if (!entry) continue;
    unsigned char type = entry->type;
    if (IsTypeMsdos71(type)) {
      type = IsTypeFat16(type) ? CallGetFat16TypeCallBack(h) : 0x0B;
      // A callback without an answer must not turn the entry into a free one.
      if (type == 0) type = entry->type;
    } else if (IsTypeExtended(type)) {
      type = 0x05;
    }
    if (type == entry->type) continue;
    entry->type = type;
    if (mark) h->GetParent()->SetWriteFlag(true);
  }
  if (!lba) return TreeOperation(computer, mark, disk, tree_operation_plain);

  // Letters first (the tree operation gives them), then the LBA forms where
  // the MS-DOS limit is passed.
  (void)TreeOperation(computer, false, disk, tree_operation_plain);
  if (computer) {
    for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
      if (!d->IsPresent() || (disk && d != disk) || !d->IsBiosExt()) continue;
      holder* mbr = d->GetMbr(kPSCurrent);
      MbrTableEntry* entries = mbr ? mbr->GetPartitionTable() : nullptr;
      if (!entries) continue;
      const unsigned long long limit = d->GetMaxMsdosAbsSector();
      for (unsigned int i = 0; i < kMbrSlots; ++i) {
        MbrTableEntry& e = entries[i];
        holder* child = e.child;
        if (!IsTypeMsdos71(e.type) || !tree_operation_all_cpp::HasDriveLetter(child, letter_order_3) || child->GetEnd() <= limit) continue;
        const unsigned char type = IsTypeFat32(e.type) ? 0x0C : 0x0E;
        if (type == e.type) continue;
        e.type = type;
        if (mark) mbr->SetWriteFlag(true);
      }
      holder* highest = nullptr;
      for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext()) {
        if (!h->IsPartition() || h->IsPrimary() || !tree_operation_all_cpp::HasDriveLetter(h, letter_order_3)) continue;
        if (!highest || h->GetLetter(letter_order_3) > highest->GetLetter(letter_order_3)) highest = h;
      }
      if (!highest || !tree_operation_all_cpp::ChainNeedsLba(highest->GetParent(), limit)) continue;
      // The MBR entry that links the first EBR.
      for (unsigned int i = 0; i < kMbrSlots; ++i) {
        MbrTableEntry& e = entries[i];
        if (!IsTypeExtended(e.type) || e.type == 0x0F) continue;
        e.type = 0x0F;
        if (mark) mbr->SetWriteFlag(true);
      }
    }
  }
  return TreeOperation(computer, mark, disk, tree_operation_plain);
}

Common::Error GetTreeWriteError(const da_computer* computer, const stddisk* disk) {
  if (disk) return disk->GetChangeError();
  if (!computer) return Common::Error();
  for (const stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext())
    if (d->GetChangeError().Failed()) return d->GetChangeError();
  return Common::Error();
}
