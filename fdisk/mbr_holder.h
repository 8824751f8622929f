#pragma once

// MBR holders: the table holders of the MBR and every EBR, and the holders
// of the partitions their entries describe.

#include "fdisk/holder.h"
#include "fdisk/part_holder.h"

// One slot of an MBR or EBR table in memory. The first sixteen bytes are the
// published entry with the unhidden type; the rest is kept by the chain
// reader and writer.
struct MbrTableEntry {
  unsigned char bootIndicator = 0;
  unsigned char firstChs[3] = {};
  unsigned char type = 0;
  unsigned char lastChs[3] = {};
  unsigned int firstSector = 0;  // relative to the table's base
  unsigned int sectorCount = 0;
  unsigned int hiddenMode = 0;
  unsigned int logicalCount = 0;
  holder* child = nullptr;
  unsigned int sizeAsRead = 0;
  unsigned long long maxLogicalEnd = 0;  // an absolute sector: may lie past 2^32
  // The boot indicator was set by the writer's own choice for a table with
  // no active entry, not read or asked for: a later write may choose again.
  bool autoActive = false;

  // The sixteen published bytes, little-endian, as they stand.
  void ToBytes(unsigned char* out) const;
  void FromBytes(const unsigned char* in);
  bool IsFree() const { return type == 0; }
};

constexpr unsigned int kMbrSlots = 4;

class MbrBaseHolder : public virtual holder {
 public:
  ~MbrBaseHolder() override;

  holder* CreatePartition(unsigned long long start, unsigned long long offset, unsigned long long size,
                          create_part_params& params, bool mark) override;
  Common::Error DestroyPS(InitPSData* data) override;
  Common::Error FixPSSize(bool mark) override;
  unsigned char GetPartitionType() const override;
  bool IsActive() const override;
  hidden_mode IsHidden() const override;
  bool IsPrimary() const override;
  bool IsPSDwordLimited() const override { return true; }
  void SetDiskCreatableFlagsAccordingToPartitionTable() override;
  void SetHidden(hidden_mode mode, bool mark) override;
  void SetLba(bool lba, bool mark) override;
  void SetPartitionType(const FdiskGuid* guid, unsigned char type, bool mark) override;
  void SetSuperIndex(unsigned int slot, bool mark) override;

  static void FreeIndex(holder* table, unsigned int slot);

 protected:
  MbrBaseHolder() = default;
  // The entry of this holder in its parent table, or null.
  MbrTableEntry* GetOwnEntry() const;
  // Marks the holding table (with mark) and runs the tree operation.
  void ChangeEpilogue(bool mark);
};

class MbrPartitionHolder : public MbrBaseHolder, public BasePartitionHolder {
 public:
  MbrPartitionHolder(stddisk* disk, unsigned long long start, unsigned long long size, unsigned int slot,
                     holder* parent, unsigned int id);
  MbrPartitionHolder(stddisk* disk, const holder* source, holder* parent);
  ~MbrPartitionHolder() override;

  holder* CloneForDisk(stddisk* disk, DiskPS& ps, holder* parent) const override;
  bool Delete(unsigned int flags, create_part_params* saved) override;
  void SetActive(bool mark) override;
  void SetSkip(bool skip) override;
};

class MbrTableHolder : public MbrBaseHolder, public BaseMetaHolder {
 public:
  MbrTableHolder(stddisk* disk, unsigned long long sector, unsigned int slot, holder* parent);
  MbrTableHolder(stddisk* disk, const holder* source, holder* parent);
  ~MbrTableHolder() override;

  holder* CloneForDisk(stddisk* disk, DiskPS& ps, holder* parent) const override;
  unsigned int GetNumber(number_order order) const override;
  MbrTableEntry* GetPartitionTable() override { return m_table; }
  const MbrTableEntry* GetTable() const { return m_table; }
  bool IsMbr() const override { return GetParent() == nullptr; }
  bool IsPartOfDiskPSCopy() const override { return true; }
  bool SkipSorting() const override { return !IsPrimary(); }

 private:
  MbrTableEntry m_table[kMbrSlots];
};
