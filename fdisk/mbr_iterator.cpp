// The MBR scheme iterator: one walk over the MBR, its entries and the chain
// of extended boot records. On a fresh load it reads each table and builds
// the holders; with the write flag it writes every changed table when it
// leaves it, so a chain is written from its end towards the MBR, the MBR
// last.

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "common/endian.h"
#include "fdisk/adv_boot.h"
#include "fdisk/adv_boot_ext.h"
#include "common/text_table.h"
#include "fdisk/chs.h"
#include "fdisk/classic_errors.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/part_id.h"
#include "fdisk/raw_scheme.h"
#include "fdisk/part_types.h"
#include "fdisk/ps_iterator.h"

namespace mbr_iterator_cpp { namespace {

constexpr unsigned int kEntriesOffset = 446;
constexpr unsigned int kSignatureOffset = 510;
constexpr unsigned int kNtSignatureOffset = 440;
constexpr unsigned int kRecordOffset = 426;
constexpr unsigned int kRecordEnd = 440;  // one past byte 439
constexpr unsigned int kBootRecordSize = 512;

unsigned int Le32(const unsigned char* p) { return Common::LoadLE32(p); }
unsigned int Le16(const unsigned char* p) { return Common::LoadLE16(p); }
void PutLe32(unsigned char* p, unsigned int v) { Common::StoreLE32(p, v); }

unsigned char ByteSum(const unsigned char* p, unsigned int from, unsigned int to) {
  unsigned int sum = 0;
  for (unsigned int i = from; i < to; ++i) sum += p[i];
  return static_cast<unsigned char>(sum);
}

unsigned int Narrow(unsigned long long v) { return static_cast<unsigned int>(v); }

constexpr unsigned long long kMax32 = 0xFFFFFFFFull;

// Keeps the first damage of a walk as the structure's load error.
void RecordDamage(DiskPS* ps, unsigned long long location, unsigned int code, const unsigned short* text) {
  if (ps && ps->loadError.IsSuccess()) ps->loadError = Common::Error(location, code, text);
}

bool HasSignature(const unsigned char* b) { return b[kSignatureOffset] == 0x55 && b[kSignatureOffset + 1] == 0xAA; }

bool IsHideable(unsigned char type) { return IsTypeHidable(static_cast<unsigned char>(type & 0xEF)); }

bool PackChs(unsigned char* chs, unsigned char lead, unsigned long long sector, const stddisk& disk, bool end) {
  bios_locus b;
  b.bytes = {lead, chs[0], chs[1], chs[2]};
  if (!PackSector(b, sector, disk, end)) return false;
  chs[0] = b.bytes[1];
  chs[1] = b.bytes[2];
  chs[2] = b.bytes[3];
  return true;
}

// What a boot sector's own record says.
struct OwnRecord {
  bool recognised = false;
  bool hasSavedTypes = false;
  unsigned char savedTypes[4] = {};
  bool hasPointer = false;
  adv_boot pointer;
};

OwnRecord ParseOwnRecord(const unsigned char* b, const stddisk& disk) {
  OwnRecord r;
  if (Le16(b + 438) == 14 && ByteSum(b, 426, 440) == 0) {
    r.recognised = true;
    r.hasSavedTypes = true;
    std::memcpy(r.savedTypes, b + 430, 4);
    if (b[434] & 0x80) {
      r.hasPointer = true;
      r.pointer.sector = Le32(b + 426);
      r.pointer.drive = b[434];
      r.pointer.byte1 = b[435];
      r.pointer.byte2 = b[436];
    }
  } else if (Le16(b + 438) == 16 && ByteSum(b, 424, 440) == 0) {
    r.recognised = true;
    r.hasSavedTypes = true;
    std::memcpy(r.savedTypes, b + 424, 4);
    if (b[428] & 0x80) {
      r.hasPointer = true;
      r.pointer.drive = b[428];
      r.pointer.sector = Le32(b + 429);
    }
  } else if (Le16(b + 428) == 0x5678 && (b[430] & 0x80)) {
    r.recognised = true;
    r.hasPointer = true;
    bios_locus chs;
    chs.bytes = {0, b[431], b[432], b[433]};
    Fdisk::Locus l;
    UnpackLocus(l, chs, IsLbaGeometry(&disk));
    unsigned long long sector = 0;
    CalcSector(sector, l, disk.GetMaxLocus());
    r.pointer.sector = Narrow(sector);
    r.pointer.drive = b[430];
  }
  return r;
}

class MbrHolderIterator : public BaseHolderIterator {
 public:
  explicit MbrHolderIterator(AllPSHolderIterator& owner) : BaseHolderIterator(owner) {
    DiskPS* ps = GetDiskPS();
    m_notApplicable = !GetDisk() || !ps || (ps->main && !ps->mbr);
    m_root = ps ? &ps->mbr : nullptr;
  }

  holder* GetHolderPtr() const override {
    if (!m_table) return m_root ? *m_root : nullptr;
    if (m_slot >= kMbrSlots) return nullptr;
    return Entries(m_table)[m_slot].child;
  }

  unsigned char GetType() const override { return m_posType; }

  bool IsEqu(const BaseHolderIterator* other) const override {
    const auto* o = dynamic_cast<const MbrHolderIterator*>(other);
    if (!o || o->m_posType != m_posType) return false;
    if (m_posType == 0) return true;
    if (m_posSector != o->m_posSector || m_posSize != o->m_posSize) return false;
    const holder* a = GetHolderPtr();
    const holder* b = o->GetHolderPtr();
    if (!a || !b) return !a && !b;
    return a->GetFlags() == b->GetFlags() && a->IsActive() == b->IsActive();
  }

  bool Do() override;
  bool While(void (*fn)(void*), void* ctx) override;
  void AssignOrderAndNumbers() override;
  void AssignNonMsStyleLetters(char& a, char& b) override;

 private:
  static MbrTableEntry* Entries(holder* table) { return table->GetPartitionTable(); }
  bool IsMbrTable(const holder* table) const { return table && !table->GetParent(); }
  // Reads a table into h; false when the MBR scheme does not apply.
  bool ReadTable(holder* h);
  void WriteTable(holder* t);
  void UpdateDepths(holder* table, unsigned int slot, int delta);
  bool Visit();
  bool Seen(unsigned long long sector) const { return m_visited.count(sector) != 0; }
  void Enter(holder* table) {
    m_visited.insert(table->GetStart());
    ++m_entered;
  }
  // True (and the cut recorded) when the chain has reached the cap.
  bool ChainFull();

  // Positions are 64-bit: an EBR of a chain that starts below 2^32 may lie
  // above it, and so may its logical partition.
  unsigned long long m_posSector = 0;
  unsigned char m_pass = 1;
  unsigned long long m_extBase = 0;
  unsigned int m_depth1 = 0;
  unsigned int m_depth2 = 0;
  unsigned int m_depth5 = 0;
  unsigned long long m_logicalEnd = 0;
  unsigned int m_slot = 0;
  unsigned int m_logicalCount = 0;
  holder** m_root = nullptr;
  unsigned int m_next[3] = {1, 1, 1};
  unsigned long long m_firstEbr = 0;
  unsigned long long m_posSize = 0;
  bool m_notApplicable = false;
  holder* m_table = nullptr;
  unsigned char m_posType = 5;
  bool m_done = false;
  // Sectors of the tables entered on this walk: a link back to one of them,
  // or a chain longer than the cap, ends the chain. Hashed, so that a walk
  // stays linear in the chain's length.
  std::unordered_set<unsigned long long> m_visited;
  unsigned int m_entered = 0;
};

bool MbrHolderIterator::ChainFull() {
  if (m_entered < kMaxChainTables) return false;
  RecordDamage(GetDiskPS(), COMMON_LOCATION, ClassicError::kChainCut, TEXT_FDISK_ERROR_CHAIN_CUT);
  return true;
}

bool MbrHolderIterator::Do() {
  if (m_notApplicable || m_done) {
    m_posType = 0;
    return true;
  }
  holder* h = GetHolderPtr();
  std::unordered_set<unsigned long long> dropped;
  for (;;) {
    if (m_posType == 0) return false;
    bool created = false;
    if (!h) {
      if (IsTypeExtended(m_posType)) {
        h = new MbrTableHolder(GetDisk(), m_posSector, m_table ? m_slot : 0, m_table);
        h->SetFlags(h->GetFlags() | kHolderUnread);
      } else {
        const unsigned int id = (GetFlags() & kIterZeroIds) ? 0 : GeneratePartitionIdOld();
        // A partition that runs past the disk's end is listed up to the end
        // and marked, never given an extent outside the disk.
        const unsigned long long last = GetDisk()->GetMaxAbsSector();
        unsigned long long size = m_posSize;
        const bool past = size > last - m_posSector + 1;
        if (past) size = last - m_posSector + 1;
        h = new MbrPartitionHolder(GetDisk(), m_posSector, size, m_slot, m_table, id);
        if (past) h->SetFlags(h->GetFlags() | kHolderDamaged);
      }
      if (m_table) {
        Entries(m_table)[m_slot].child = h;
      } else {
        *m_root = h;
      }
      created = true;
    }
    const bool crossed = h->UpdateCrossing(GetFlags());
    if (created && (h->GetFlags() & kHolderCrossed)) h->MarkCrossingsDamaged();
    if (created && h->IsTable() && !crossed) {
      if (!ReadTable(h)) return true;
    }

    // An EBR without a logical partition is dropped: its link takes its
    // place in the table above. A run of empty EBRs that leads back to one
    // already dropped holds nothing at all and is cleared.
    if ((GetFlags() & kIterDropEmptyEbrs) && h->IsTable() && !(h->GetFlags() & kHolderUnread) && h->GetParent()) {
      MbrTableEntry* own = Entries(h);
      unsigned int used = 0;
      unsigned int extended = 0;
      int link = -1;
      bool partition = false;
      for (unsigned int i = 0; i < kMbrSlots; ++i) {
        if (own[i].IsFree()) continue;
        ++used;
        if (IsTypeExtended(own[i].type)) {
          ++extended;
          link = static_cast<int>(i);
        } else {
          partition = true;
        }
      }
      if (!partition && extended <= 1) {
        holder* parent = h->GetParent();
        MbrTableEntry& slot = Entries(parent)[h->GetSlot()];
        const unsigned int slotIndex = h->GetSlot();
        dropped.insert(h->GetStart());
        const unsigned long long next = link >= 0 ? own[link].firstSector + m_extBase : 0;
        const bool outside = next > GetDisk()->GetMaxAbsSector();
        if (link >= 0 && !own[link].child && outside)
          RecordDamage(GetDiskPS(), COMMON_LOCATION, ClassicError::kTableOutside, TEXT_FDISK_ERROR_TABLE_OUTSIDE);
        const bool loops = link >= 0 && !own[link].child &&
                           (dropped.count(next) != 0 || Seen(next) || outside ||
                            dropped.size() >= kMaxChainTables);
        if (link >= 0 && !loops) {
          slot = own[link];
          if (slot.child) {
            slot.child->SetSlot(slotIndex);
            slot.child->SetParent(parent);
          }
          m_posSector = slot.child ? slot.child->GetStart() : next;
          if (IsMbrTable(parent)) m_firstEbr = m_posSector;
          m_posType = slot.type;
        } else {
          slot = MbrTableEntry();
          m_posType = 0;
        }
        parent->SetWriteFlag(true);
        if (GetDisk()) GetDisk()->GetHolderList().Remove(h);
        delete h;
        h = slot.child;
        continue;
      }
    }
    h->UpdateDiskHolderList(GetFlags());
    return false;
  }
}

bool MbrHolderIterator::ReadTable(holder* h) {
  stddisk* disk = GetDisk();
  DiskPS* ps = GetDiskPS();
  const bool isMbr = IsMbrTable(h);
  Common::AlignedBuffer sector = NewSectorBuffer(*disk);
  unsigned char* buffer = sector.Data();
  const unsigned int sectorSize = disk->GetSectorSize();
  unsigned int flags = h->GetFlags();

  Common::Error error;
  if (!buffer) {
    flags |= kHolderReadFailed;
  } else if (h->GetStart() > disk->GetMaxAbsSector()) {
    // A link past the disk's end names no table: it reads as a sector
    // without a signature, and the device is not asked for it.
    flags |= kHolderNoSignature;
  } else {
    error = disk->IoOp(Fdisk::DiskOpRead, h->GetStart(), buffer, 1);
    if (error.Failed()) {
      flags |= kHolderReadFailed;
      if (ps->loadError.IsSuccess()) ps->loadError = error;
    } else if (sectorSize < kBootRecordSize || !HasSignature(buffer)) {
      flags |= kHolderNoSignature;
    } else if (isMbr && IsVolumeBootSector(buffer)) {
      // A volume on the whole disk: its boot code is no partition table,
      // and entries read from it would name partitions that are not there.
      flags |= kHolderNoSignature;
    }
  }

  if (!(flags & (kHolderReadFailed | kHolderNoSignature))) {
    const OwnRecord record = ParseOwnRecord(buffer, *disk);
    if (isMbr) {
      ps->mbrExt = record.recognised ? 1 : 0;
      if (record.hasPointer) {
        ps->advBoot = record.pointer;
      } else {
        ps->advBoot.Clear();
      }
    }
    MbrTableEntry* entries = Entries(h);
    for (unsigned int i = 0; i < kMbrSlots; ++i) {
      MbrTableEntry& e = entries[i];
      e = MbrTableEntry();
      e.FromBytes(buffer + kEntriesOffset + 16 * i);
      if (record.hasSavedTypes && record.savedTypes[i] != 0) {
        if (e.type == 0xBB) {
          e.type = record.savedTypes[i];
          e.hiddenMode = hidden_yes;
        } else if (e.type == 0 && e.firstSector != 0 && e.sectorCount != 0) {
          e.type = record.savedTypes[i];
          e.hiddenMode = hidden_zero_type;
        }
      } else if ((e.type & 0x10) && IsHideable(e.type)) {
        e.type = static_cast<unsigned char>(e.type & 0xEF);
        e.hiddenMode = hidden_yes;
      }
      e.sizeAsRead = e.sectorCount;
    }
    if (isMbr) SetNTSignature(Le32(buffer + kNtSignatureOffset));
    flags &= ~kHolderUnread;
  }
  h->SetFlags(flags);

  if (!isMbr) return true;
  if (flags & (kHolderReadFailed | kHolderNoSignature)) {
    if (flags & kHolderReadFailed) ps->unsupCode = kUnsupReadFailed;
    if (disk) disk->GetHolderList().Remove(h);
    delete h;
    *m_root = nullptr;
    m_notApplicable = true;
    m_posType = 0;
    return false;
  }
  ps->type = kPSTypeMbr;
  ps->unsupCode = 0;
  MbrTableEntry* entries = Entries(h);
  for (unsigned int i = 0; i < kMbrSlots; ++i) {
    if (IsTypeUnsup(entries[i].type)) {
      ps->unsupCode = entries[i].type;
      break;
    }
  }
  return true;
}

void MbrHolderIterator::UpdateDepths(holder* table, unsigned int slot, int delta) {
  const MbrTableEntry* entries = Entries(table);
  const MbrTableEntry& e = entries[slot];
  auto apply = [delta](unsigned int& depth) {
    if (delta > 0) {
      ++depth;
    } else if (depth > 0) {
      --depth;
    }
  };
  if (e.hiddenMode != 0) {
    apply(m_depth1);
    apply(m_depth2);
    apply(m_depth5);
    return;
  }
  bool earlier05 = false;
  bool earlierExtended = false;
  for (unsigned int j = 0; j < slot; ++j) {
    if (entries[j].hiddenMode != 0) continue;
    if (entries[j].type == 0x05) earlier05 = true;
    if (IsTypeExtended(entries[j].type)) earlierExtended = true;
  }
  if (earlier05 || e.type == 0x0F) apply(m_depth1);
  if (earlierExtended) apply(m_depth2);
  if (e.type == 0x0F) apply(m_depth5);
}

bool MbrHolderIterator::Visit() {
  MbrTableEntry& e = Entries(m_table)[m_slot];
  m_posType = e.type;
  const bool extended = IsTypeExtended(m_posType);
  if (m_pass == 0 && extended) m_posType = 0;
  if (m_pass == 1 && !extended) m_posType = 0;
  m_posSector = e.firstSector;
  if (m_posType != 0 && extended) {
    if (IsMbrTable(m_table)) {
      m_extBase = m_firstEbr = m_posSector;
      m_logicalEnd = 0;
      m_logicalCount = 0;
    } else {
      m_posSector += m_extBase;
    }
    m_posSize = 1;
  } else if (m_posType != 0) {
    if (!IsMbrTable(m_table)) m_posSector += m_table->GetStart();
    m_posSize = e.sectorCount;
    if (m_posSize != 0) m_logicalEnd = std::max(m_logicalEnd, m_posSector + m_posSize - 1);
    // An entry of no sectors holds nothing, whatever its type says: the
    // kernel and partx leave it out, and so does the walk (its bytes stay
    // in the table).
    if (m_posSize == 0 && !e.child) m_posType = 0;
  }
  if (e.child) {
    m_posSector = e.child->GetStart();
  } else if (m_posType != 0 && m_posSector > GetDisk()->GetMaxAbsSector()) {
    // A table or a partition that starts past the disk's end: nothing there
    // is read, and the disk says why.
    if (extended) {
      RecordDamage(GetDiskPS(), COMMON_LOCATION, ClassicError::kTableOutside, TEXT_FDISK_ERROR_TABLE_OUTSIDE);
    } else {
      RecordDamage(GetDiskPS(), COMMON_LOCATION, ClassicError::kPartitionOutside,
                   TEXT_FDISK_ERROR_PARTITION_OUTSIDE);
    }
    m_posType = 0;
  }
  if (m_posType != 0 && extended && Seen(m_posSector)) {
    // A link back into the chain: stop here.
    m_posType = 0;
  }
  if (m_posType != 0 && extended && ChainFull()) m_posType = 0;
  return true;
}

bool MbrHolderIterator::While(void (*fn)(void*), void* ctx) {
  if (m_notApplicable || m_done) {
    m_posType = 0;
    return false;
  }
  bool leave = false;
  if (IsTypeExtended(m_posType)) {
    holder* next = GetHolderPtr();
    if (!m_table) {
      DiskPS* ps = GetDiskPS();
      if (!next) {
        m_posType = 0;
        m_done = true;
        return false;
      }
      if (ps->main || ps->unsupCode != 0) {
        m_posType = 0;
        m_table = next;
        m_pass = 1;
        m_slot = 5;
        leave = true;
      } else {
        m_table = next;
        Enter(next);
        m_pass = 0;
        m_slot = 0;
        return Visit();
      }
    } else if (next && !Seen(next->GetStart())) {
      UpdateDepths(m_table, m_slot, +1);
      m_table = next;
      Enter(next);
      m_pass = 0;
      m_slot = 0;
      return Visit();
    }
  }

  for (;;) {
    if (!leave) {
      ++m_slot;
      if (m_slot < kMbrSlots) return Visit();
      if (m_pass == 0) {
        m_pass = 1;
        m_slot = 0;
        return Visit();
      }
    }
    leave = false;

    // Leave the current table.
    holder* t = m_table;
    holder* parent = t->GetParent();
    unsigned long long chainEnd = m_logicalEnd;
    if (parent && parent->GetParent()) {
      chainEnd = 0;
      const MbrTableEntry* entries = Entries(t);
      for (unsigned int i = 0; i < kMbrSlots; ++i) {
        const MbrTableEntry& e = entries[i];
        if (e.IsFree() || IsTypeExtended(e.type)) continue;
        unsigned long long last = 0;
        // A damaged holder was cut to the disk: the link keeps covering what
        // the entry says, so that the table is not rewritten for it.
        if (e.child && e.child->GetSize() != 0 && !e.child->IsDamaged()) {
          last = e.child->GetEnd();
        } else if (e.sectorCount != 0) {
          last = t->GetStart() + e.firstSector + e.sectorCount - 1;
        }
        chainEnd = std::max(chainEnd, last);
      }
    }
    if ((GetFlags() & kIterWrite) && (t->GetWriteFlag() || t->GetWriteBuffer())) WriteTable(t);

    m_slot = t->GetSlot();
    m_table = parent;
    if (fn) fn(ctx);
    if (!parent) {
      m_posType = 0;
      m_done = true;
      return false;
    }
    MbrTableEntry& link = Entries(parent)[m_slot];
    m_posType = link.type;
    UpdateDepths(parent, m_slot, -1);
    const bool parentIsEbr = !IsMbrTable(parent);
    const unsigned long long base = parentIsEbr ? m_firstEbr : 0;
    // A link that the 32-bit fields of an entry cannot hold is damage: the
    // entry keeps what it had and the parent is marked, never wrapped.
    if (t->GetStart() < base || t->GetStart() - base > kMax32) {
      parent->SetFlags(parent->GetFlags() | kHolderDamaged);
      RecordDamage(GetDiskPS(), COMMON_LOCATION, ClassicError::kEntryOverflow, TEXT_FDISK_ERROR_ENTRY_OVERFLOW);
    } else {
      const unsigned int relative = Narrow(t->GetStart() - base);
      if (link.firstSector != relative) {
        link.firstSector = relative;
        parent->SetWriteFlag(true);
      }
    }
    if (PackChs(link.firstChs, link.bootIndicator, t->GetStart(), *GetDisk(), false)) parent->SetWriteFlag(true);
    if (parentIsEbr) {
      const unsigned long long end =
          std::min(std::max(chainEnd, t->GetStart()), t->GetStart() + kMax32 - 1);
      if (PackChs(link.lastChs, link.type, end, *GetDisk(), true)) parent->SetWriteFlag(true);
      const unsigned int count = Narrow(end - t->GetStart() + 1);
      if (link.sectorCount != count) {
        link.sectorCount = count;
        parent->SetWriteFlag(true);
      }
    } else {
      link.maxLogicalEnd = chainEnd;
      // A logical partition added after the extended entry was written
      // ends past what the entry takes in: the MBR is written again, so
      // that the entry spans its whole chain (the chain's own links change
      // in the boot records alone).
      const unsigned long long entryEnd = link.firstSector + (link.sectorCount != 0 ? link.sectorCount - 1 : 0);
      if ((GetFlags() & kIterWrite) && chainEnd > entryEnd) parent->SetWriteFlag(true);
    }
    link.logicalCount = m_logicalCount;
    m_pass = 1;
  }
}

void MbrHolderIterator::WriteTable(holder* t) {
  stddisk* disk = GetDisk();
  Common::AlignedBuffer sector = NewSectorBuffer(*disk);
  unsigned char* buffer = sector.Data();
  const unsigned int sectorSize = disk->GetSectorSize();
  const bool isMbr = IsMbrTable(t);
  if (!buffer || sectorSize < kBootRecordSize) return;

  if (isMbr) {
    Common::Error error = disk->IoOp(Fdisk::DiskOpRead, 0, buffer, 1);
    if (error.Failed()) {
      t->SetFlags(t->GetFlags() | kHolderReadFailed);
      GetOwner().RecordWriteError(error);
      return;
    }
    const bool signature = HasSignature(buffer);
    if (!signature) std::memset(buffer, 0, sectorSize);
    unsigned int nt = disk->GetNtSerial();
    if (nt == 0) {
      RandomizeNtSignature(disk, nt);
      disk->SetNtSerial(nt);
    }
    PutLe32(buffer + kNtSignatureOffset, nt);
    adv_boot* boot = disk->GetMbrExt();
    if (!signature || (boot && boot->writeBootCode)) std::memcpy(buffer, GetKestromMbrCode(), kKestromMbrCodeSize);
  } else {
    std::memset(buffer, 0, sectorSize);
  }
  buffer[kSignatureOffset] = 0x55;
  buffer[kSignatureOffset + 1] = 0xAA;

  MbrTableEntry* entries = Entries(t);
  const bool read = !(t->GetFlags() & kHolderUnread);
  if (read) {
    for (unsigned int i = 0; i < kMbrSlots; ++i) {
      MbrTableEntry& e = entries[i];
      if (isMbr && e.child && e.child->IsTable()) {
        const unsigned long long first = e.firstSector;
        unsigned long long end = e.sizeAsRead ? first + e.sizeAsRead - 1 : first;
        end = std::min<unsigned long long>(end, disk->GetMaxAbsSector());
        // The count is what the entry holds in 32 bits, not the end.
        end = std::min<unsigned long long>(end, first + kMax32 - 1);
        for (unsigned int j = 0; j < kMbrSlots; ++j) {
          const holder* other = entries[j].child;
          if (j == i || !other) continue;
          if (other->GetStart() > first && other->GetStart() <= end) end = other->GetStart() - 1;
        }
        end = std::max<unsigned long long>(end, std::min(e.maxLogicalEnd, disk->GetMaxAbsSector()));
        end = std::min<unsigned long long>(end, first + kMax32 - 1);
        if (end < first) end = first;
        bool changed = PackChs(e.lastChs, e.type, end, *disk, true);
        const unsigned int count = Narrow(end - first + 1);
        if (e.sectorCount != count) {
          e.sectorCount = count;
          changed = true;
        }
        if (changed) t->SetWriteFlag(true);
      }
      e.ToBytes(buffer + kEntriesOffset + 16 * i);
    }
  }

  // One active entry in the MBR. An entry the writer activated itself on an
  // earlier write does not count: a commit writes the table between its
  // steps, and a partition deleted and made again in its slot must not
  // leave the choice on its neighbour for good.
  bool active = false;
  for (unsigned int i = 0; i < kMbrSlots; ++i) {
    const unsigned char* raw = buffer + kEntriesOffset + 16 * i;
    if (read && entries[i].autoActive) continue;
    if (raw[4] != 0 && !IsTypeExtended(raw[4]) && (raw[0] & 0x80)) active = true;
  }
  if (!active) {
    int chosen = -1;
    if (isMbr) {
      auto type = [&](unsigned int i) { return buffer[kEntriesOffset + 16 * i + 4]; };
      for (unsigned int i = 0; i < kMbrSlots && chosen < 0; ++i)
        if (IsTypeMsdos71(type(i))) chosen = static_cast<int>(i);
      for (unsigned int i = 0; i < kMbrSlots && chosen < 0; ++i)
        if (type(i) != 0 && !IsTypeExtended(type(i)) && type(i) != 0xEE) chosen = static_cast<int>(i);
      for (unsigned int i = 0; i < kMbrSlots && chosen < 0; ++i)
        if (type(i) != 0 && type(i) != 0xEE) chosen = static_cast<int>(i);
      if (chosen < 0 && HasAdvancedBoot(disk)) chosen = 0;
    }
    for (unsigned int i = 0; i < kMbrSlots; ++i) {
      const unsigned char indicator = static_cast<int>(i) == chosen ? 0x80 : 0x00;
      buffer[kEntriesOffset + 16 * i] = indicator;
      entries[i].bootIndicator = indicator;
      entries[i].autoActive = indicator != 0;
    }
  }

  // Entry types with their hidden modes, and the own record.
  const bool record = !isMbr || disk->IsMbrExt();
  unsigned char saved[4] = {};
  if (read) {
    for (unsigned int i = 0; i < kMbrSlots; ++i) {
      const MbrTableEntry& e = entries[i];
      unsigned char& imageType = buffer[kEntriesOffset + 16 * i + 4];
      imageType = e.type;
      if (e.hiddenMode == hidden_yes && IsHideable(e.type)) {
        imageType = static_cast<unsigned char>(e.type | 0x10);
      } else if (e.hiddenMode == hidden_yes || e.hiddenMode == hidden_zero_type) {
        if (record) {
          saved[i] = e.type;
          if (e.type != 0) imageType = e.hiddenMode == hidden_yes ? 0xBB : 0x00;
        }
      }
    }
  }
  if (record) {
    std::memset(buffer + kRecordOffset, 0, kRecordEnd - kRecordOffset);
    if (isMbr) {
      if (const adv_boot* boot = disk->GetMbrExt()) {
        PutLe32(buffer + 426, boot->sector);
        buffer[434] = boot->drive;
        buffer[435] = boot->byte1;
        buffer[436] = boot->byte2;
      }
    }
    std::memcpy(buffer + 430, saved, 4);
    buffer[437] = 0;
    buffer[438] = 14;
    buffer[439] = 0;
    buffer[437] = static_cast<unsigned char>(0x100 - ByteSum(buffer, kRecordOffset, kRecordEnd));
  }

  if (void* target = t->GetWriteBuffer()) {
    std::memcpy(target, buffer, kBootRecordSize);
    t->SetWriteBuffer(nullptr);
  } else if (t->GetWriteFlag()) {
    Common::Error error = disk->IoOp(Fdisk::DiskOpWrite, t->GetStart(), buffer, 1);
    if (error.Failed()) {
      // The table did not reach the disk: it stays marked for writing and
      // the failure goes to the caller.
      t->SetFlags(t->GetFlags() | kHolderWriteFailed);
      GetOwner().RecordWriteError(error);
    } else {
      t->SetFlags(t->GetFlags() & ~kHolderWriteFailed);
      t->SetWriteFlag(false);
    }
    disk->SetSyncPending(true);
  }
  t->SetFlags(t->GetFlags() & ~kHolderNoSignature);
}

void MbrHolderIterator::AssignOrderAndNumbers() {
  holder* h = GetHolderPtr();
  if (!h) return;
  h->SetOrderNumber(NextOrder());
  if (h->IsTable()) return;
  h->ResetLetters();
  if (IsMbrTable(m_table)) {
    h->SetNumber(number_order_0, m_slot + 1);
    if (h->IsHidden() != hidden_zero_type) {
      h->SetNumber(number_order_1, m_next);
      h->SetNumber(number_order_2, m_next);
    }
    return;
  }
  if (m_next[0] < 5) m_next[0] = 5;
  h->SetNumber(number_order_0, m_next);
  if (h->IsHidden() != hidden_zero_type) {
    if (m_depth1 == 0) h->SetNumber(number_order_1, m_next);
    if (m_depth2 == 0) h->SetNumber(number_order_2, m_next);
  }
  if (h->GetSkipState() == kSkipIncluded) ++m_logicalCount;
}

void MbrHolderIterator::AssignNonMsStyleLetters(char& a, char& b) {
  holder* h = GetHolderPtr();
  if (!h) return;
  if (IsTypeMsdos71(m_posType)) h->SetLetter(letter_order_0, a, 1);
  if (h->IsHidden() == hidden_none && IsTypeMsdos5(m_posType) && m_depth5 == 0) h->SetLetter(letter_order_5, b, 1);
}

} }  // namespace mbr_iterator_cpp

BaseHolderIterator* CreateMbrHolderIterator(AllPSHolderIterator& owner) { return new mbr_iterator_cpp::MbrHolderIterator(owner); }
