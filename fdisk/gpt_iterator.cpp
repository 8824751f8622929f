#include "fdisk/gpt_iterator.h"

#include <algorithm>

#include "common/text_table.h"
#include "fdisk/classic_errors.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/part_id.h"
#include "fdisk/stddisk.h"

GptHolderIterator::GptHolderIterator(AllPSHolderIterator& owner) : BaseHolderIterator(owner) {}

bool GptHolderIterator::While(void (*)(void*), void*) {
  m_current = nullptr;
  if (!GetDisk() || !GetDiskPS() || m_code == kCodeEnd) return false;
  switch (m_code) {
    case kCodeUnloaded:
      if (!LoadTables()) {
        m_code = kCodeEnd;
        return false;
      }
      if (GetFlags() & kIterWrite) SaveTables();
      m_code = kCodePrimary;
      return true;
    case kCodePrimary:
      m_code = kCodeBackup;
      return true;
    case kCodeBackup:
      m_code = kCodeUsedEntry;
      return true;
    default:
      ++m_index;
      if (m_header && m_index < m_header->entryCount && m_index < m_header->entries.size()) {
        m_code = kCodeFreeEntry;
        return true;
      }
      m_code = kCodeEnd;
      return false;
  }
}

holder* GptHolderIterator::GetHolderPtrInt() {
  DiskPS* ps = GetDiskPS();
  holder* h = nullptr;
  if (m_code == kCodePrimary) {
    h = ps->main;
  } else if (m_code == kCodeBackup) {
    auto* primary = dynamic_cast<GptTableHolder*>(ps->main);
    h = primary ? primary->GetBackupTable() : nullptr;
  } else if (m_code == kCodeUsedEntry || m_code == kCodeFreeEntry) {
    m_code = kCodeFreeEntry;
    if (!m_header || m_index >= m_header->entries.size()) return nullptr;
    GptTableEntry& entry = m_header->entries[m_index];
    if (entry.used) m_code = kCodeUsedEntry;
    h = entry.entryHolder;
    if (h) {
      m_start = h->GetStart();
      m_size = h->GetSize();
    } else {
      // An entry whose end lies before its start covers nothing.
      m_start = entry.firstLba;
      m_size = entry.lastLba >= entry.firstLba ? entry.lastLba - entry.firstLba + 1 : 0;
    }
    return h;
  }
  if (h) {
    m_start = h->GetStart();
    m_size = h->GetSize();
  }
  return h;
}

bool GptHolderIterator::Do() {
  if (!GetDisk() || !GetDiskPS() || m_code == kCodeEnd || m_code == kCodeUnloaded) return true;
  m_current = GetHolderPtrInt();
  if (m_code == kCodeFreeEntry) return false;
  bool created = false;
  if (m_code == kCodeUsedEntry && !m_current && m_header) {
    auto* primary = dynamic_cast<GptTableHolder*>(GetDiskPS()->main);
    GptTableEntry& entry = m_header->entries[m_index];
    // An entry that ends before it begins, or starts past the disk, covers
    // nothing that could be read: it gets no holder and the disk says why.
    // One that lies outside the usable range or runs past the disk is
    // listed, cut to the disk, and marked.
    const unsigned long long last = GetDisk()->GetMaxAbsSector();
    if (entry.firstLba > entry.lastLba || entry.firstLba > last) {
      DiskPS* ps = GetDiskPS();
      if (ps->loadError.IsSuccess())
        ps->loadError =
            Common::Error(COMMON_LOCATION, ClassicError::kGptEntryDamaged, TEXT_FDISK_ERROR_GPT_ENTRY_DAMAGED);
      return false;
    }
    const bool damaged =
        entry.firstLba < m_header->firstUsable || entry.lastLba > m_header->lastUsable || entry.lastLba > last;
    if (entry.lastLba > last) m_size = last - m_start + 1;
    if (IsGptTypeReserved(entry.type)) {
      m_current = new GptTableHolder(GetDisk(), m_start, m_size, false, nullptr, m_index, primary);
    } else {
      const unsigned int id = (GetFlags() & kIterZeroIds) ? 0 : GeneratePartitionIdOld();
      m_current = new GptPartitionHolder(GetDisk(), m_start, m_size, m_index, primary, id);
    }
    if (damaged) m_current->SetFlags(m_current->GetFlags() | kHolderDamaged);
    entry.entryHolder = m_current;
    created = true;
  }
  if (m_current) {
    (void)m_current->UpdateCrossing(GetFlags());
    if (created && (m_current->GetFlags() & kHolderCrossed)) m_current->MarkCrossingsDamaged();
    m_current->UpdateDiskHolderList(GetFlags());
  }
  return false;
}

void GptHolderIterator::AssignOrderAndNumbers() {
  if (!m_current) return;
  m_current->SetOrderNumber(NextOrder());
  m_current->ResetLetters();
  // A GPT partition's number on its disk is its entry's, from 1, as the
  // partitioners and the kernel name it.
  if (m_current->IsPartition())
    for (const number_order order : {number_order_0, number_order_1, number_order_2})
      m_current->SetNumber(order, m_current->GetSlot() + 1);
}

bool GptHolderIterator::IsEqu(const BaseHolderIterator* other) const {
  const auto* o = dynamic_cast<const GptHolderIterator*>(other);
  if (!o || o->m_code != m_code) return false;
  if (m_code == kCodeFreeEntry) return true;
  if (m_start != o->m_start || m_size != o->m_size) return false;
  if (!m_current || !o->m_current) return !m_current && !o->m_current;
  return m_current->GetFlags() == o->m_current->GetFlags();
}

std::unique_ptr<GptTableHeader> GptHolderIterator::LoadTable(unsigned long long lba, unsigned int& status,
                                                             Common::Error& error) {
  FdiskGuid ldmGuid;
  std::unique_ptr<GptTableHeader> header = ReadGptTable(*GetDisk(), lba, status, error, ldmGuid);
  if (status == kGptStatusLdm) GetDiskPS()->guid = ldmGuid;
  return header;
}

bool GptHolderIterator::LoadTables() {
  DiskPS* ps = GetDiskPS();
  stddisk* disk = GetDisk();
  if (ps->main) {
    auto* primary = dynamic_cast<GptTableHolder*>(ps->main);
    m_header = primary ? primary->GetHeader() : nullptr;
    return primary != nullptr;
  }
  if (!ps->mbr || ps->type != kPSTypeMbr || ps->unsupCode != 0xEE) return false;

  ps->type = kPSTypeGpt;
  const unsigned long long last = disk->GetMaxAbsSector();
  unsigned int primaryStatus = 0;
  Common::Error primaryError;
  std::unique_ptr<GptTableHeader> p = LoadTable(1, primaryStatus, primaryError);
  std::unique_ptr<GptTableHeader> b;
  if (!(GetFlags() & kIterNoBackupGpt)) {
    unsigned int status = 0;
    Common::Error error;
    b = LoadTable(p ? p->backupHeaderSector : last, status, error);
  }

  bool markPrimary = false;
  bool markBackup = false;
  std::unique_ptr<GptTableHeader> used;
  if (p) {
    used = std::move(p);
    markBackup = !b;
  } else if (b) {
    used = std::move(b);
    markPrimary = true;
  } else {
    ps->unsupCode = primaryStatus;
    ps->loadError = primaryError;
    return false;
  }

  const unsigned long long firstUsable = used->firstUsable;
  const unsigned long long boundary = used->backupBoundary ? used->backupBoundary : used->lastUsable;
  m_header = used.get();
  auto* primary = new GptTableHolder(disk, 1, firstUsable - 1, markPrimary, used.release(), 0, nullptr);
  auto* backup = new GptTableHolder(disk, boundary + 1, last - boundary, markBackup, nullptr, 0, nullptr);
  primary->SetBackupTable(backup);
  ps->unsupCode = 0;
  ps->main = primary;
  return true;
}

void GptHolderIterator::SaveTables() {
  GptTableHolder* table = nullptr;
  GptTableHeader* header = nullptr;
  (void)GetGptEntries(GetDiskPS()->main, &table, &header);
  if (!table || !header || !table->GetBackupTable()) return;
  const bool backupWritten = SaveTable(header->backupHeaderSector, table->GetBackupTable(), header);
  const bool primaryWritten = SaveTable(1, table, header);
  if (!backupWritten && !primaryWritten) return;
  // Rewriting sector 0 unchanged lets the system see the new tables.
  stddisk* disk = GetDisk();
  Common::AlignedBuffer sector = NewSectorBuffer(*disk);
  unsigned char* buffer = sector.Data();
  if (!buffer) return;
  if (disk->IoOp(Fdisk::DiskOpRead, 0, buffer, 1).IsSuccess())
    GetOwner().RecordWriteError(disk->IoOp(Fdisk::DiskOpWrite, 0, buffer, 1));
}

bool GptHolderIterator::SaveTable(unsigned long long lba, GptTableHolder* table, GptTableHeader* header) {
  if (!table || !table->GetWriteFlag() || !header) return false;
  stddisk* disk = GetDisk();
  const unsigned long long last = disk->GetMaxAbsSector();
  unsigned long long highest = 0;
  for (const GptTableEntry& entry : header->entries)
    if (entry.used) highest = std::max(highest, entry.lastLba);

  // A table read from a disk that grew since it was written names its
  // backup where the smaller disk ended; readers look for it on the last
  // sector. A commit moves it there, as a disk grown under the table does.
  const unsigned long long stale = header->backupHeaderSector;
  if (!header->backupBoundary && stale < last && last > header->arrayLength &&
      last - header->arrayLength - 1 > header->lastUsable)
    header->backupBoundary = last - header->arrayLength - 1;

  if (header->backupBoundary) {
    if (header->backupBoundary >= highest) {
      // Every partition ends before the place the backup must take: move it
      // to the end of the disk. Its holder moves with it, so that the loaded
      // structure shows what a fresh load of the written disk shows.
      header->backupHeaderSector = last;
      header->lastUsable = header->backupBoundary;
      if (GptTableHolder* backup = lba == 1 ? table->GetBackupTable() : table) {
        backup->SetStart(header->lastUsable + 1);
        backup->SetSize(last - header->lastUsable);
      }
      header->backupBoundary = 0;
      if (lba != 1) lba = header->backupHeaderSector;
    } else if (lba != 1) {
      // A partition reaches into that place: no backup can be written, and
      // stale backup headers go so that no tool takes them for valid.
      if (last > highest) GetOwner().RecordWriteError(table->ClearDiskSector(last));
      if (header->backupHeaderSector > highest && header->backupHeaderSector < last)
        GetOwner().RecordWriteError(table->ClearDiskSector(header->backupHeaderSector));
      return true;
    }
  }

  const Common::Error error = WriteGptTable(*disk, lba, *header);
  if (error.IsSuccess()) {
    table->SetWriteFlag(false);
    disk->SetSyncPending(true);
    // The moved backup's old header goes, so that no tool takes it for
    // the table; one inside a partition is that partition's data now.
    if (lba != 1 && stale > highest && stale > 1 && stale <= header->lastUsable)
      GetOwner().RecordWriteError(table->ClearDiskSector(stale));
  } else {
    GetOwner().RecordWriteError(error);
  }
  return true;
}

BaseHolderIterator* CreateGptTableIterator(AllPSHolderIterator& owner) { return new GptHolderIterator(owner); }

Common::Error BuildEmptyGpt(stddisk* disk, InitPSData* data, bool commit) {
  DiskPS* ps = disk ? disk->GetDiskPS(kPSCurrent) : nullptr;
  if (!ps) return Common::Error();
  const unsigned long long last = disk->GetMaxAbsSector();
  const unsigned int s = disk->GetSectorSize();
  const unsigned int n = (s + 16383) / s;
  // The MBR, both copies (header and array each) and at least one usable
  // sector; a smaller disk would get a last usable sector that wraps.
  if (last < 2ull * n + 3)
    return Common::Error(COMMON_LOCATION, kGptDiskTooSmallCode, TEXT_FDISK_ERROR_GPT_DISK_TOO_SMALL);

  if (holder* mbr = disk->GetMbr(kPSCurrent)) {
    if (MbrTableEntry* table = mbr->GetPartitionTable()) {
      MbrTableEntry& entry = table[0];
      entry.bootIndicator = 0;
      entry.type = 0xEE;
      SetProtectiveEntryRange(entry, *disk);
    }
  }

  // The array further in only where a usable sector still follows it
  // before the backup copy.
  const unsigned long long m = data ? data->primaryArrayLba : 0;
  const unsigned long long arrayLba = m > 2 && m < last && m + 2ull * n + 2 <= last ? m : 2;
  auto header = std::make_unique<GptTableHeader>();
  header->entryCount = (s * n) / kGptEntrySize;
  header->backupHeaderSector = last;
  header->primaryArrayLba = arrayLba;
  header->firstUsable = arrayLba + n;
  header->lastUsable = last - n - 1;
  header->backupBoundary = 0;
  header->arrayLength = n;
  if (data && !data->guid.IsNull()) {
    header->diskGuid = data->guid;
  } else {
    (void)Common::CreateGuid(header->diskGuid, nullptr);
  }
  header->entries.resize(header->entryCount);
  // A reserved partition placed by the table's maker must lie in the usable
  // area and name an entry of the array: anything else would cover a table
  // copy or be no entry. Nothing is made then.
  if (data && data->reservedSectors != 0) {
    const unsigned long long start = data->reservedStart, size = data->reservedSectors;
    if (start < header->firstUsable || start > header->lastUsable || size - 1 > header->lastUsable - start ||
        data->reservedEntry >= header->entryCount)
      return Common::Error(COMMON_LOCATION, kGptReservedOutsideCode, TEXT_FDISK_ERROR_GPT_RESERVED_OUTSIDE);
  }

  GptTableHeader* raw = header.get();
  auto* primary = new GptTableHolder(disk, 1, arrayLba + n - 1, commit, header.release(), 0, nullptr);
  auto* backup = new GptTableHolder(disk, last - n, n + 1ull, commit, nullptr, 0, nullptr);
  primary->SetBackupTable(backup);
  ps->main = primary;

  if (data && data->reservedSectors != 0) {
    const unsigned long long start = data->reservedStart, size = data->reservedSectors;
    GptTableEntry& entry = raw->entries[data->reservedEntry];
    entry.used = 1;
    entry.type = GptTypeMsReserved();
    (void)Common::CreateGuid(entry.unique, nullptr);
    entry.firstLba = start;
    entry.lastLba = start + size - 1;
    entry.entryHolder = new GptTableHolder(disk, start, size, commit, nullptr, data->reservedEntry, primary);
    ps->type = kPSTypeGpt;
    return Common::Error();
  }
  const unsigned long long mib = 1024ull * 1024ull;
  const unsigned long long reserved = last < (16ull << 30) / s ? 32 * mib / s : 128 * mib / s;
  // On a disk too small to hold it inside the usable area the reserved
  // partition would run past the disk's end and over the backup copy: the
  // table goes without it. So does one whose maker asked for none (a
  // restore that brings the source's own partitions).
  if (last < 2ull * n + 2 || reserved > raw->lastUsable - raw->firstUsable + 1 || (data && data->withoutReserved)) {
    ps->type = kPSTypeGpt;
    return Common::Error();
  }
  GptTableEntry& entry = raw->entries[0];
  entry.used = 1;
  entry.type = GptTypeMsReserved();
  (void)Common::CreateGuid(entry.unique, nullptr);
  entry.firstLba = raw->firstUsable;
  entry.lastLba = entry.firstLba + reserved - 1;
  entry.entryHolder = new GptTableHolder(disk, raw->firstUsable, reserved, commit, nullptr, 0, primary);

  ps->type = kPSTypeGpt;
  return Common::Error();
}
