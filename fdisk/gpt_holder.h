#pragma once

// GPT holders: the primary table (which owns the in-memory header and entry
// array), the backup table at the end of the disk, the reserved areas that
// the reader keeps as tables, and the partitions of the entries.

#include <memory>
#include <vector>

#include "fdisk/disk_ps_state.h"
#include "fdisk/gpt_table.h"
#include "fdisk/holder.h"
#include "fdisk/part_holder.h"

// Code of CopyDiskSignatures on a disk whose structure has no GPT header.
constexpr unsigned int kGptNoHeaderCode = 0x100162;

// What CopyDiskSignatures renews after a partition-structure copy.
enum SignaturesCopyMode : unsigned int {
  // Keeps the disk GUID and the partition GUIDs the saved state lists, when
  // the disk GUID is the saved one; otherwise renews everything.
  signatures_copy_keep_known = 0,
  signatures_copy_renew_all = 1,
  signatures_copy_none = 2,
  // Keeps the disk GUID and every partition GUID that stands at the same
  // place in the saved state.
  signatures_copy_keep_in_place = 3,
};

// The identifying GUIDs of a GPT disk, taken before its structure is
// replaced by a copy: the disk GUID and the unique GUIDs of the used
// entries in entry order.
struct GptDiskPSAndSignaturesState : DiskPSAndSignaturesState {
  FdiskGuid diskGuid;
  std::vector<FdiskGuid> partitionGuids;
};

class GptTableHolder;

class GptBaseHolder : public virtual holder {
 public:
  ~GptBaseHolder() override = default;

  void AssignFirstPrimaryLetters(letter_order order, char& next) override;
  // The offset is not used. Null for an invalid type, a full array, a
  // requested entry beyond the array, or a range outside the usable area.
  holder* CreatePartition(unsigned long long start, unsigned long long offset, unsigned long long size,
                          create_part_params& params, bool mark) override;
  // Zeroes both headers and the protective MBR.
  Common::Error DestroyPS(InitPSData* data) override;
  Common::Error CopyDiskSignatures(unsigned int mode, stddisk& disk, bool mark,
                                   const DiskPSAndSignaturesState* state) override;
  // Fits the protective entry and the backup area to the disk's size.
  Common::Error FixPSSize(bool mark) override;
  std::unique_ptr<DiskPSAndSignaturesState> GetDiskPSAndSignaturesState() const override;
  // Every GPT partition counts as primary.
  bool IsPrimary() const override { return true; }
  bool IsPSDwordLimited() const override { return false; }
  void SetDiskCreatableFlagsAccordingToPartitionTable() override;

 protected:
  GptBaseHolder() = default;
  // The current structure's primary table with its header and entries.
  GptTableEntry* MainEntries(GptTableHolder** table, GptTableHeader** header) const;
  // Marks the parent table (with mark) and runs the tree operation.
  void ChangeEpilogue(bool mark);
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
  // Saves what CreatePartition needs to make the same entry again.
  bool Delete(unsigned int flags, create_part_params* saved) override;
  unsigned long long GetGptAttributes() const override;
  const FdiskGuid* GetGptPartitionType() const override;
  const FdiskGuid* GetPartVolGuid() const override;
  bool IsActive() const override;
  hidden_mode IsHidden() const override;
  // Sets the legacy-bootable bit on this entry and clears it on all others.
  void SetActive(bool mark) override;
  // Only basic-data partitions hide; any mode but 0 sets the hidden bit.
  void SetHidden(hidden_mode mode, bool mark) override;
  // The type byte is not used; a missing or invalid GUID changes nothing.
  void SetPartitionType(const FdiskGuid* guid, unsigned char type, bool mark) override;
  void SetSkip(bool skip) override;
  bool SkipSorting() const override;

  // The entry at this holder's slot in the parent table's array, or null.
  GptTableEntry* GetMyEntry() const;
};

// The CHS fields, first sector (1) and sector count (the disk's last
// sector, at most 0xFFFFFFFF) of a protective MBR entry over the disk.
void SetProtectiveEntryRange(MbrTableEntry& entry, const stddisk& disk);

// For a GPT table holder: the table and its header through the out
// arguments and the header's entry array; null otherwise (and a null table)
// or when the table has no header.
GptTableEntry* GetGptEntries(holder* h, GptTableHolder** table, GptTableHeader** header, bool unused = false);
bool IsEntryHidden(const GptTableEntry& entry);
// True when guid occurs nowhere in saved (the index is not used).
bool GenGuidCheck_Find(const std::vector<FdiskGuid>& saved, unsigned int index, const FdiskGuid& guid);
// True when saved has no GUID at index or another one there.
bool GenGuidCheck_Compare(const std::vector<FdiskGuid>& saved, unsigned int index, const FdiskGuid& guid);
