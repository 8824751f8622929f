#pragma once

// The in-memory model of one disk's MBR and EBR chain: one flat list of
// records (the MBR itself, the extended partition, every further EBR, every
// partition) sorted by first sector, with the 512-byte image of sector 0.
// Edits change only the list and mark the tables they touched; Commit writes
// exactly those tables. Every edit is all or nothing: it runs on a copy of
// the model and the copy replaces the model only when the edit succeeded.

#include <array>
#include <optional>
#include <vector>

#include "common/error.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/mbr/mbr_format.h"
#include "fdisk/ver2c/simple_disk.h"

namespace Fdisk {
namespace Mbr {

class Partitions;

// Longest EBR chain that is read; a longer one is taken as damage.
constexpr unsigned int kMaxTables = 4096;

// One table or one partition.
class PartitionInfo {
 public:
  // The zero form (ZeroPartitionEntry).
  PartitionInfo() = default;
  // A new record over a run of sectors; the CHS triples are computed.
  PartitionInfo(Partitions* disk, unsigned long long start, unsigned long long size);
  // A record for an entry read from a table.
  PartitionInfo(Partitions* disk, const PartitionTableEntry& entry, unsigned int recordByte);

  // A table: an extended type away from sector 0 (the MBR's own record is
  // not one; the extended partition is both an MBR entry and the first EBR).
  bool IsTable() const;
  unsigned long long GetCount() const { return entry.GetCount(); }
  // The sector after the record: one sector for a table, else start + count.
  unsigned long long GetEndExclusive() const { return absStart + entry.GetCount(); }
  bool IsActive() const { return entry.GetStatus() == kStatusActive; }
  unsigned int GetNumber(int order) const { return numbers[order]; }

  // The table block, created on demand.
  PartitionTableData& Block();

  // Setters that keep the stored form in step (stored type byte, CHS
  // triples, CHS/LBA adjustment).
  void SetType(unsigned int type);
  void SetAbsolute(unsigned long long start);
  void SetSize(unsigned long long size);
  void SetExteneded(bool primaryFlag);
  void SetHiddenFlag(HiddenMode mode);
  void SetRelative(unsigned long long field);
  void RecalcLocus();

  // Copies a block that is already in memory and runs the dependency check.
  void LoadPartitionTable(const PartitionTableData& data);
  void LoadPartitionTableFromDisk();
  void WritePartitionTableToDisk();
  void CheckDepedens();

  Partitions* disk = nullptr;
  PartitionTableEntry entry;
  unsigned long long absStart = 0;
  unsigned long long tableSector = 0;
  bool primary = false;
  unsigned long long extBase = 0;
  unsigned int slot = kNoSlot;
  bool changed = false;
  unsigned int dependencyState = 0;
  HiddenMode hidden = HiddenModeVisible;
  unsigned int type = 0;
  bool recordValid = false;
  std::optional<PartitionTableData> block;
  unsigned int numbers[3] = {0, 0, 0};

 private:
  void ApplyType();
};

using EntryesList = std::vector<PartitionInfo>;

class Partitions {
 public:
  // The disk is borrowed and must outlive the model.
  explicit Partitions(SimpleDisk* disk);
  Partitions(const Partitions& other);
  Partitions& operator=(const Partitions& other);
  ~Partitions() = default;
  void Swap(Partitions& other) noexcept;

  // Reading and writing.
  [[nodiscard]] Common::Error Refresh();
  void ReadMbr();
  [[nodiscard]] Common::Error Commit();
  void WriteMbr();
  [[nodiscard]] Common::Error ReadSector(unsigned long long sector, unsigned char* buffer,
                                         unsigned long long count);
  [[nodiscard]] Common::Error WriteSector(unsigned long long sector, const unsigned char* buffer,
                                          unsigned long long count);
  void Deploy();
  void Remove();

  // Disk figures.
  SimpleDisk* GetDisk() const { return m_disk; }
  unsigned long long GetMaxAbsSector() const;
  unsigned int GetSectorSize() const { return m_disk->GetSectorSize(); }
  const Locus& GetLocus() const { return m_disk->GetMaxLocus(); }
  unsigned long long GetMaxCyl1024AbsSector() const;
  const std::array<unsigned char, kMbrImageSize>& GetImage() const { return m_image; }
  bool IsImageChanged() const { return m_imageChanged; }
  const EntryesList& GetList() const { return m_list; }

  // Alignment on the disk's geometry.
  unsigned long long AlignToUpperCylinder(unsigned long long& s, unsigned long long* n = nullptr) const;
  unsigned long long AlignToDownCylinder(unsigned long long& s, unsigned long long* n = nullptr) const;
  unsigned long long AlignToBegin(unsigned long long& s) const;
  bool AlignEnd(unsigned long long& e) const;
  unsigned long long AlignToUpperHead(unsigned long long& s, unsigned long long* n = nullptr) const;
  unsigned long long AlignPrimaryBegin(unsigned long long& s) const;
  // The first track start of the disk (63 with 63 sectors per track).
  unsigned long long GetFirstTrackStart() const;

  // Partitions and the free gaps between them, ascending; gaps have type 0
  // and no disk.
  EntryesList GetEntryesWithFreeSpace() const;
  // The sectors of every table but the MBR, in chain order.
  std::vector<unsigned long long> GetTableSectors() const;

  // Edits; a partition is named by its first sector. All throw Mbr::Error
  // and leave the model unchanged on failure.
  PartitionInfo Create(unsigned long long start, unsigned long long size, bool primaryFlag,
                       unsigned int type, bool alignBegin, bool alignEnd);
  PartitionInfo CreatePrimary(unsigned long long start, unsigned long long size, unsigned int type,
                              bool alignBegin, bool alignEnd);
  PartitionInfo CreateExtended(unsigned long long start, unsigned long long size, unsigned int type,
                               bool alignBegin, bool alignEnd);
  bool Delete(unsigned long long start);
  PartitionInfo MoveOn(unsigned long long start, unsigned long long& newStart,
                       unsigned long long& newSize);
  PartitionInfo ChangePrimaryFlag(unsigned long long start, bool primaryFlag);
  bool ChangeType(unsigned long long start, unsigned int type);
  bool ChangeActiveBootStatus(unsigned long long start, unsigned int status);
  PartitionInfo ChangeHiddenFlag(unsigned long long start, HiddenMode mode);
  void Optimize();

  void RefreshNumbers();
  // The partition that starts at `start`; null when none.
  const PartitionInfo* FindPartition(unsigned long long start) const;

 private:
  friend class PartitionInfo;

  void Sort();
  void Repoint();
  std::size_t FindInsertionPlace(unsigned long long sector) const;
  std::size_t FindPartitionIndex(unsigned long long start) const;  // npos: none
  std::size_t FindTableIndex(unsigned long long sector) const;     // 0 for the MBR
  std::size_t GetExtendedIndex() const;                            // npos: no chain
  void SetPartitionTableEntry(std::size_t table, PartitionInfo& record, unsigned int slot);
  void ClearPartitionTableRecord(std::size_t table, unsigned int slot);
  void UpdateParent(std::size_t index);
  void ReadChain();
  void ReadPartitionTableEntry(std::size_t tableIndex, unsigned long long a, unsigned long long b,
                               bool primaryFlag, std::vector<PartitionInfo>& queue,
                               std::vector<unsigned long long>& seen);

  // Chain edits.
  std::vector<std::size_t> ChainTables() const;  // position order; throws when not editable
  void Relink(unsigned int extendedSlot);
  void OptimizeImpl();
  PartitionInfo CreatePrimaryImpl(unsigned long long start, unsigned long long size, unsigned int type,
                                  bool alignBegin, bool alignEnd);
  PartitionInfo CreateLogicalAt(unsigned long long ebr, unsigned long long first,
                                unsigned long long last, unsigned int type);
  bool DeleteImpl(unsigned long long start);
  bool ChainEditable() const;
  void CheckRange(unsigned long long first, unsigned long long last, unsigned int type) const;
  void CheckConflicts(const std::vector<unsigned long long>& fresh) const;
  bool IsSectorFree(unsigned long long sector, std::size_t except) const;

  SimpleDisk* m_disk;
  std::array<unsigned char, kMbrImageSize> m_image{};
  // Sector 0 past its first 512 bytes on disks with larger sectors.
  std::vector<unsigned char> m_imageTail;
  EntryesList m_list;
  bool m_imageChanged = false;
  // A table holds a partition entry the model leaves out because another
  // entry read before it has its start: tidying the chain could uncover it.
  bool m_hiddenRepeats = false;
  unsigned int m_tablesRead = 0;
};

}  // namespace Mbr
}  // namespace Fdisk
