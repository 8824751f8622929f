#include "fdisk/gpt_holder.h"

#include "fdisk/stddisk.h"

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

holder* GptTableHolder::CloneForDisk(stddisk* disk, DiskPS& ps, holder* parent) const {
  auto* copy = new GptTableHolder(disk, this, parent);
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
