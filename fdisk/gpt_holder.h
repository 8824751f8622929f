#pragma once

// GPT holders: the primary table (which owns the in-memory header and entry
// array), the backup table at the end of the disk, the reserved areas that
// the reader keeps as tables, and the partitions of the entries.

#include <memory>

#include "fdisk/gpt_table.h"
#include "fdisk/holder.h"
#include "fdisk/part_holder.h"

class GptBaseHolder : public virtual holder {
 public:
  ~GptBaseHolder() override = default;

  // Every GPT partition counts as primary.
  bool IsPrimary() const override { return true; }
  bool IsPSDwordLimited() const override { return false; }

 protected:
  GptBaseHolder() = default;
};

class GptTableHolder : public GptBaseHolder, public BaseMetaHolder {
 public:
  // Takes ownership of header (may be null).
  GptTableHolder(stddisk* disk, unsigned long long start, unsigned long long size, bool mark,
                 GptTableHeader* header, unsigned int slot, holder* parent);
  GptTableHolder(stddisk* disk, const holder* source, holder* parent);
  ~GptTableHolder() override;

  holder* CloneForDisk(stddisk* disk, DiskPS& ps, holder* parent) const override;
  const FdiskGuid* GetGptDiskGuid() const override;
  // True exactly for the primary table.
  bool IsPartOfDiskPSCopy() const override { return m_backup != nullptr; }
  // Marking the primary marks its backup too; clearing does not propagate.
  void SetWriteFlag(bool flag) override;

  GptTableHolder* GetBackupTable() const { return m_backup; }
  void SetBackupTable(GptTableHolder* backup) { m_backup = backup; }
  GptTableHeader* GetHeader() const { return m_header.get(); }

 private:
  GptTableHolder* m_backup = nullptr;
  std::unique_ptr<GptTableHeader> m_header;
};

class GptPartitionHolder : public GptBaseHolder, public BasePartitionHolder {
 public:
  GptPartitionHolder(stddisk* disk, unsigned long long start, unsigned long long size, unsigned int slot,
                     holder* parent, unsigned int id);
  GptPartitionHolder(stddisk* disk, const holder* source, holder* parent);
  ~GptPartitionHolder() override;

  holder* CloneForDisk(stddisk* disk, DiskPS& ps, holder* parent) const override;
  unsigned long long GetGptAttributes() const override;
  const FdiskGuid* GetGptPartitionType() const override;
  const FdiskGuid* GetPartVolGuid() const override;
  bool IsActive() const override;
  hidden_mode IsHidden() const override;
  bool SkipSorting() const override;

  // The entry at this holder's slot in the parent table's array, or null.
  GptTableEntry* GetMyEntry() const;
};

// For a GPT table holder: the table and its header through the out
// arguments and the header's entry array; null otherwise (and a null table)
// or when the table has no header.
GptTableEntry* GetGptEntries(holder* h, GptTableHolder** table, GptTableHeader** header, bool unused = false);
bool IsEntryHidden(const GptTableEntry& entry);
