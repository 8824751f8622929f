// Edits of the MBR model: placement on cylinder and track boundaries,
// creating and deleting primary and logical partitions with the EBRs they
// need, moving, converting, and the small changes of one entry.

#include <algorithm>

#include "fdisk/ver2c/mbr/partition_types.h"
#include "fdisk/ver2c/mbr/partitions.h"

namespace Fdisk {
namespace Mbr {
namespace partitions_edit_cpp { namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

[[noreturn]] void Throw(unsigned long long location, unsigned int code) {
  throw Error::Make(location, code);
}

bool Overlap(unsigned long long a, unsigned long long aEnd, unsigned long long b, unsigned long long bEnd) {
  return a < bEnd && b < aEnd;
}

bool Contains(unsigned long long start, unsigned long long end, unsigned long long sector) {
  return start <= sector && sector < end;
}

bool IsDataRecord(const PartitionInfo& r) { return !r.IsTable() && r.type != 0 && r.GetCount() != 0; }

} }  // namespace partitions_edit_cpp

// Checks shared by every edit.

void Partitions::CheckRange(unsigned long long first, unsigned long long last, unsigned int type) const {
  if (last < first) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrTooSmallPartition);
  // Only the protective entry of a GPT may start inside the first track.
  const unsigned long long lowest = type == kTypeGptProtective ? 1 : GetFirstTrackStart();
  if (first < lowest || last > GetMaxAbsSector() || last - first + 1 > kMax32)
    partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kDriverNotEnoughRegion);
}

bool Partitions::IsSectorFree(unsigned long long sector, std::size_t except) const {
  for (std::size_t i = 1; i < m_list.size(); ++i) {
    if (i == except) continue;
    const PartitionInfo& r = m_list[i];
    if (r.IsTable() ? r.absStart == sector : (partitions_edit_cpp::IsDataRecord(r) && partitions_edit_cpp::Contains(r.absStart, r.GetEndExclusive(), sector)))
      return false;
  }
  return sector != 0;
}

// Every record that starts at a sector of `fresh` is checked against every
// other record: partitions do not overlap, no table sector lies inside a
// partition, no primary partition lies inside the extended partition, and
// logical partitions lie inside it, after their own EBR.
void Partitions::CheckConflicts(const std::vector<unsigned long long>& fresh) const {
  const std::size_t ext = GetExtendedIndex();
  const unsigned long long extStart = ext == partitions_edit_cpp::npos ? 0 : m_list[ext].absStart;
  const unsigned long long extEnd = ext == partitions_edit_cpp::npos ? 0 : m_list[ext].GetEndExclusive();
  auto isFresh = [&](const PartitionInfo& r) {
    return std::find(fresh.begin(), fresh.end(), r.absStart) != fresh.end();
  };
  for (std::size_t i = 1; i < m_list.size(); ++i) {
    const PartitionInfo& f = m_list[i];
    if (!isFresh(f)) continue;
    if (f.absStart > GetMaxAbsSector()) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kDriverNotEnoughRegion);
    if (partitions_edit_cpp::IsDataRecord(f) && f.tableSector != 0) {
      if (ext == partitions_edit_cpp::npos || f.absStart <= f.tableSector || f.absStart < extStart || f.GetEndExclusive() > extEnd)
        partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrCrossing);
    }
    for (std::size_t j = 1; j < m_list.size(); ++j) {
      if (j == i) continue;
      const PartitionInfo& o = m_list[j];
      bool clash = false;
      if (f.IsTable() && o.IsTable()) {
        clash = f.absStart == o.absStart;
      } else if (f.IsTable()) {
        clash = partitions_edit_cpp::IsDataRecord(o) && partitions_edit_cpp::Contains(o.absStart, o.GetEndExclusive(), f.absStart);
        if (i == ext && partitions_edit_cpp::IsDataRecord(o) && o.tableSector == 0)
          clash = clash || partitions_edit_cpp::Overlap(extStart, extEnd, o.absStart, o.GetEndExclusive());
      } else if (partitions_edit_cpp::IsDataRecord(f)) {
        if (o.IsTable()) {
          clash = partitions_edit_cpp::Contains(f.absStart, f.GetEndExclusive(), o.absStart);
          if (j == ext && f.tableSector == 0)
            clash = clash || partitions_edit_cpp::Overlap(extStart, extEnd, f.absStart, f.GetEndExclusive());
        } else if (partitions_edit_cpp::IsDataRecord(o)) {
          clash = partitions_edit_cpp::Overlap(f.absStart, f.GetEndExclusive(), o.absStart, o.GetEndExclusive());
        }
      }
      if (clash) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrCrossing);
    }
  }
}

// The tables of the chain in position order. A chain is editable when each
// of its tables links to at most one further table and the links run in
// ascending sector order; other chains are read but not changed.
std::vector<std::size_t> Partitions::ChainTables() const {
  std::vector<std::size_t> tables;
  for (std::size_t i = 1; i < m_list.size(); ++i) {
    if (m_list[i].IsTable()) tables.push_back(i);
  }
  if (tables.empty()) return tables;
  if (m_list[tables[0]].tableSector != 0) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrCrossing);
  for (std::size_t k = 0; k < tables.size(); ++k) {
    const PartitionInfo& t = m_list[tables[k]];
    unsigned int links = 0;
    for (std::size_t i = 1; i < m_list.size(); ++i) {
      if (m_list[i].IsTable() && m_list[i].tableSector == t.absStart) ++links;
    }
    const bool hasNext = k + 1 < tables.size();
    if (links != (hasNext ? 1u : 0u)) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrCrossing);
    if (hasNext && m_list[tables[k + 1]].tableSector != t.absStart) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrCrossing);
  }
  return tables;
}

// Rewrites every link of the chain from the tables in position order: the
// first table is the extended partition (in MBR slot `extendedSlot`, or the
// first free one in the order 1, 2, 3, 0), each table links to the next, and
// every logical partition's field is its distance from its EBR. Only blocks
// whose bytes change are marked for writing.
void Partitions::Relink(unsigned int extendedSlot) {
  std::vector<std::size_t> tables;
  for (std::size_t i = 1; i < m_list.size(); ++i) {
    if (m_list[i].IsTable()) tables.push_back(i);
  }
  if (tables.empty()) {
    if (extendedSlot != kNoSlot) ClearPartitionTableRecord(0, extendedSlot);
    return;
  }
  const unsigned long long base = m_list[tables[0]].absStart;
  auto logicalEnd = [&](unsigned long long table) {
    unsigned long long end = table + 1;
    for (std::size_t i = 1; i < m_list.size(); ++i) {
      const PartitionInfo& r = m_list[i];
      if (!r.IsTable() && r.tableSector == table && r.type != 0) end = std::max(end, r.GetEndExclusive());
    }
    return end;
  };
  unsigned long long chainEnd = base + 1;
  for (std::size_t t : tables) chainEnd = std::max(chainEnd, logicalEnd(m_list[t].absStart));

  for (std::size_t k = 0; k < tables.size(); ++k) {
    PartitionInfo& t = m_list[tables[k]];
    t.extBase = base;
    // Logical partitions of this table.
    for (std::size_t i = 1; i < m_list.size(); ++i) {
      PartitionInfo& r = m_list[i];
      if (r.IsTable() || r.tableSector != t.absStart || r.type == 0) continue;
      r.extBase = base;
      r.primary = false;
      r.SetRelative(r.absStart - t.absStart);
      r.SetExteneded(false);
      const std::size_t self = i;
      PartitionInfo copy = r;
      SetPartitionTableEntry(tables[k], copy, r.slot);
      m_list[self].slot = copy.slot;
    }
    // Its link slots: the first holds the next table, the others are cleared.
    const bool hasNext = k + 1 < tables.size();
    unsigned int linkSlot = kNoSlot;
    for (unsigned int s = 0; s < kSlots; ++s) {
      const PartitionTableEntry e = t.Block().GetEntry(s);
      if (e.IsFree() || !IsPartitionTypeExtended(e.GetStoredType())) continue;
      if (hasNext && linkSlot == kNoSlot)
        linkSlot = s;
      else
        ClearPartitionTableRecord(tables[k], s);
    }
    if (hasNext) {
      PartitionInfo& n = m_list[tables[k + 1]];
      n.primary = false;
      n.tableSector = t.absStart;
      n.SetRelative(n.absStart - base);
      n.entry.SetCount(static_cast<unsigned int>(logicalEnd(n.absStart) - n.absStart));
      n.SetExteneded(false);
      n.RecalcLocus();
      PartitionInfo copy = n;
      SetPartitionTableEntry(tables[k], copy, linkSlot);
      m_list[tables[k + 1]].slot = copy.slot;
    }
  }
  PartitionInfo& e = m_list[tables[0]];
  const unsigned int previousSlot = e.tableSector == 0 ? e.slot : kNoSlot;
  e.tableSector = 0;
  e.primary = true;
  e.SetRelative(base);
  e.entry.SetCount(static_cast<unsigned int>(std::min(chainEnd - base, kMax32)));
  e.SetExteneded(true);
  e.RecalcLocus();
  unsigned int slot = extendedSlot != kNoSlot ? extendedSlot : previousSlot;
  PartitionInfo copy = e;
  SetPartitionTableEntry(0, copy, slot);
  m_list[tables[0]].slot = copy.slot;
}

// Creating.

PartitionInfo Partitions::Create(unsigned long long start, unsigned long long size, bool primaryFlag,
                                 unsigned int type, bool alignBegin, bool alignEnd) {
  if (size == 0) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrTooSmallPartition);
  if (start > kMax32 || size > kMax32) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kDriverNotEnoughRegion);
  if (alignEnd) {
    unsigned long long end = start + size - 1;
    if (!AlignEnd(end)) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrSizeNotAligned);
  }
  return primaryFlag ? CreatePrimary(start, size, type, alignBegin, alignEnd)
                     : CreateExtended(start, size, type, alignBegin, alignEnd);
}

PartitionInfo Partitions::CreatePrimary(unsigned long long start, unsigned long long size, unsigned int type,
                                        bool alignBegin, bool alignEnd) {
  Partitions copy(*this);
  PartitionInfo made = copy.CreatePrimaryImpl(start, size, type, alignBegin, alignEnd);
  Swap(copy);
  made.disk = this;
  return made;
}

PartitionInfo Partitions::CreatePrimaryImpl(unsigned long long start, unsigned long long size,
                                            unsigned int type, bool alignBegin, bool alignEnd) {
  if (size == 0) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrTooSmallPartition);
  if (!IsPartitionTypeValid(type, false) || type > 0xFF) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrTypeNotSupported);
  unsigned long long begin = start;
  if (alignBegin) AlignPrimaryBegin(begin);
  unsigned long long end = start + size - 1;
  if (alignEnd && !AlignEnd(end)) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrSizeNotAligned);
  CheckRange(begin, end, type);
  PartitionInfo r(this, begin, end - begin + 1);
  r.primary = true;
  r.tableSector = 0;
  r.extBase = 0;
  r.SetRelative(begin);
  r.SetType(type);
  SetPartitionTableEntry(0, r, kNoSlot);
  m_list.insert(m_list.begin() + static_cast<std::ptrdiff_t>(FindInsertionPlace(begin)), r);
  Sort();
  CheckConflicts({begin});
  return *FindPartition(begin);
}

PartitionInfo Partitions::CreateExtended(unsigned long long start, unsigned long long size, unsigned int type,
                                         bool alignBegin, bool alignEnd) {
  if (size == 0) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrTooSmallPartition);
  unsigned long long begin = start;
  if (alignBegin) AlignToBegin(begin);
  unsigned long long end = start + size - 1;
  if (alignEnd && !AlignEnd(end)) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrSizeNotAligned);
  if (end < begin) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrTooSmallPartition);
  unsigned long long first = begin;
  if (AlignToUpperHead(first) == 0) first = begin + 1;
  Partitions copy(*this);
  PartitionInfo made = copy.CreateLogicalAt(begin, first, end, type);
  Swap(copy);
  made.disk = this;
  return made;
}

// A logical partition from `first` to `last` described by a new EBR at
// `ebr`, linked into the chain by position.
PartitionInfo Partitions::CreateLogicalAt(unsigned long long ebr, unsigned long long first,
                                          unsigned long long last, unsigned int type) {
  if (!IsPartitionTypeValid(type, false) || type > 0xFF) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrTypeNotSupported);
  if (first <= ebr) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrTooSmallPartition);
  CheckRange(ebr, last, 0);
  ChainTables();
  const std::size_t ext = GetExtendedIndex();
  unsigned int extSlot = kNoSlot;
  if (ext != partitions_edit_cpp::npos) {
    extSlot = m_list[ext].slot;
  } else {
    extSlot = m_list[0].Block().GetFreeIndex(false);
    if (extSlot == kNoSlot) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrSlotUsed);
  }
  PartitionInfo table(this, ebr, last - ebr + 1);
  table.type = 0x05;
  table.Block();
  table.CheckDepedens();
  table.changed = true;
  table.tableSector = 1;  // not the MBR until Relink says so
  PartitionInfo logical(this, first, last - first + 1);
  logical.primary = false;
  logical.tableSector = ebr;
  logical.extBase = ebr;
  logical.SetRelative(first - ebr);
  logical.SetType(type);
  m_list.push_back(table);
  m_list.push_back(logical);
  Sort();
  Relink(extSlot);
  const std::size_t newExt = GetExtendedIndex();
  CheckConflicts({ebr, first, m_list[newExt].absStart});
  // The EBR's dependency state now reflects its logical partition.
  const std::size_t t = FindTableIndex(ebr);
  if (t != partitions_edit_cpp::npos) m_list[t].CheckDepedens();
  return *FindPartition(first);
}

// Deleting.

bool Partitions::Delete(unsigned long long start) {
  Partitions copy(*this);
  const bool optimized = copy.DeleteImpl(start);
  Swap(copy);
  return optimized;
}

bool Partitions::DeleteImpl(unsigned long long start) {
  const std::size_t i = FindPartitionIndex(start);
  if (i == partitions_edit_cpp::npos) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrPartitionNotFound);
  const PartitionInfo r = m_list[i];
  if (r.tableSector == 0) {
    ClearPartitionTableRecord(0, r.slot);
    m_list.erase(m_list.begin() + static_cast<std::ptrdiff_t>(i));
    return false;
  }
  const std::size_t table = FindTableIndex(r.tableSector);
  if (table == partitions_edit_cpp::npos) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrPartitionNotFound);
  ClearPartitionTableRecord(table, r.slot);
  m_list.erase(m_list.begin() + static_cast<std::ptrdiff_t>(i));
  const std::size_t t = FindTableIndex(r.tableSector);
  if (t != partitions_edit_cpp::npos && m_list[t].dependencyState == 1) {
    OptimizeImpl();
    return true;
  }
  // The chain may have become shorter at its end.
  if (ChainEditable()) {
    const std::size_t ext = GetExtendedIndex();
    Relink(ext == partitions_edit_cpp::npos ? kNoSlot : m_list[ext].slot);
  }
  return false;
}

bool Partitions::ChainEditable() const {
  try {
    ChainTables();
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Tidying the chain: EBRs that describe no partition leave it, EBRs far
// before their partition move to the start of the partition's cylinder when
// that sector is free.
void Partitions::Optimize() {
  Partitions copy(*this);
  copy.OptimizeImpl();
  Swap(copy);
}

void Partitions::OptimizeImpl() {
  // An entry left out as the repeat of another's start stays left out only
  // while the entry before it stays: a tidied chain that dropped the empty
  // extended partition would show it after the next commit.
  if (m_hiddenRepeats || !ChainEditable()) return;
  const std::size_t ext = GetExtendedIndex();
  if (ext == partitions_edit_cpp::npos) return;
  const unsigned int extSlot = m_list[ext].slot;
  // A moved table stays inside the disk and inside the extended partition
  // as it was read.
  const unsigned long long extFirst = m_list[ext].absStart;
  const unsigned long long extLast =
      std::min(m_disk->GetMaxAbsSector(), extFirst + std::max(m_list[ext].GetCount(), 1ull) - 1);
  bool any = false;
  for (std::size_t i = m_list.size(); i-- > 1;) {
    if (m_list[i].IsTable() && m_list[i].dependencyState == 1) {
      m_list.erase(m_list.begin() + static_cast<std::ptrdiff_t>(i));
      any = true;
    }
  }
  for (std::size_t i = 1; i + 1 < m_list.size(); ++i) {
    PartitionInfo& t = m_list[i];
    if (!t.IsTable() || t.dependencyState != 2) continue;
    const PartitionInfo& p = m_list[i + 1];
    if (p.IsTable() || p.tableSector != t.absStart) continue;
    unsigned long long c = p.absStart;
    AlignToDownCylinder(c);
    if (!(t.absStart < c && c < p.absStart) || c < extFirst || c > extLast || !IsSectorFree(c, i)) continue;
    const unsigned long long old = t.absStart;
    for (PartitionInfo& r : m_list) {
      if (r.tableSector == old && &r != &t && !r.IsTable()) r.tableSector = c;
    }
    t.absStart = c;
    t.changed = true;
    any = true;
  }
  if (!any) return;
  Sort();
  Relink(extSlot);
  for (PartitionInfo& r : m_list) {
    if (r.IsTable()) r.CheckDepedens();
  }
  m_imageChanged = m_imageChanged || m_list[0].changed;
}

// Moving, converting and the small changes.

PartitionInfo Partitions::MoveOn(unsigned long long start, unsigned long long& newStart,
                                 unsigned long long& newSize) {
  const std::size_t i = FindPartitionIndex(start);
  if (i == partitions_edit_cpp::npos) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrPartitionNotFound);
  const PartitionInfo old = m_list[i];
  Partitions copy(*this);
  copy.DeleteImpl(start);
  PartitionInfo made;
  const bool wasPrimary = old.tableSector == 0;
  if (newSize == 0) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrTooSmallPartition);
  if (newStart > kMax32 || newSize > kMax32) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kDriverNotEnoughRegion);
  if (wasPrimary) {
    made = copy.CreatePrimaryImpl(newStart, newSize, old.type, true, true);
  } else {
    unsigned long long begin = newStart;
    copy.AlignToBegin(begin);
    unsigned long long end = newStart + newSize - 1;
    if (!copy.AlignEnd(end)) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrSizeNotAligned);
    if (end < begin) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrTooSmallPartition);
    unsigned long long first = begin;
    if (copy.AlignToUpperHead(first) == 0) first = begin + 1;
    made = copy.CreateLogicalAt(begin, first, end, old.type);
  }
  // The active flag follows the partition.
  if (old.IsActive()) {
    const std::size_t m = copy.FindPartitionIndex(made.absStart);
    copy.m_list[m].entry.SetStatus(old.entry.GetStatus());
    copy.UpdateParent(m);
    made = copy.m_list[m];
  }
  Swap(copy);
  made.disk = this;
  newStart = made.absStart;
  newSize = made.GetCount();
  return made;
}

PartitionInfo Partitions::ChangePrimaryFlag(unsigned long long start, bool primaryFlag) {
  const std::size_t i = FindPartitionIndex(start);
  if (i == partitions_edit_cpp::npos) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrPartitionNotFound);
  const PartitionInfo old = m_list[i];
  if ((old.tableSector == 0) == primaryFlag) return old;
  const unsigned long long last = old.absStart + old.GetCount() - 1;
  Partitions copy(*this);
  copy.DeleteImpl(start);
  // The partition keeps its first sector and its size; a new EBR goes into
  // the free sector just before it, or the conversion is refused.
  PartitionInfo made = primaryFlag ? copy.CreatePrimaryImpl(old.absStart, old.GetCount(), old.type, false, false)
                                   : copy.CreateLogicalAt(old.absStart - 1, old.absStart, last, old.type);
  const std::size_t m = copy.FindPartitionIndex(made.absStart);
  if (old.hidden != HiddenModeVisible) {
    copy.m_list[m].SetHiddenFlag(old.hidden);
    copy.UpdateParent(m);
  }
  if (primaryFlag && old.IsActive()) {
    copy.m_list[m].entry.SetStatus(old.entry.GetStatus());
    copy.UpdateParent(m);
  }
  made = copy.m_list[m];
  Swap(copy);
  made.disk = this;
  return made;
}

bool Partitions::ChangeType(unsigned long long start, unsigned int type) {
  const std::size_t i = FindPartitionIndex(start);
  if (i == partitions_edit_cpp::npos) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrPartitionNotFound);
  if (type > 0xFF) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrTypeNotSupported);
  // A data entry never takes an empty or extended type: the partition would
  // vanish, or its boot sector would be read as an EBR.
  if (!IsPartitionTypeValid(type, false)) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrTypeNotSupported);
  Partitions copy(*this);
  copy.m_list[i].SetType(type);
  copy.UpdateParent(i);
  Swap(copy);
  return true;
}

bool Partitions::ChangeActiveBootStatus(unsigned long long start, unsigned int status) {
  const std::size_t i = FindPartitionIndex(start);
  if (i == partitions_edit_cpp::npos) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrPartitionNotFound);
  Partitions copy(*this);
  copy.m_list[i].entry.SetStatus(status);
  copy.UpdateParent(i);
  Swap(copy);
  return true;
}

PartitionInfo Partitions::ChangeHiddenFlag(unsigned long long start, HiddenMode mode) {
  const std::size_t i = FindPartitionIndex(start);
  if (i == partitions_edit_cpp::npos) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kMbrPartitionNotFound);
  if (mode > HiddenModeConcealed) partitions_edit_cpp::Throw(COMMON_LOCATION, ErrorCode::kInvalidParameter);
  Partitions copy(*this);
  copy.m_list[i].SetHiddenFlag(mode);
  copy.UpdateParent(i);
  PartitionInfo made = copy.m_list[i];
  Swap(copy);
  made.disk = this;
  return made;
}

}  // namespace Mbr
}  // namespace Fdisk
