#pragma once

// Translation between the restored computer and the layout it was restored
// from. A restore writes disks and partitions of an earlier state (an
// archive, or the same machine before the restore) onto the disks of the
// restored computer; the fix-ups ask which disk a restored disk was before,
// and which restored partition now holds what an earlier partition held.
//
// MappedLayout answers GRUB's own references (BIOS disk numbers, partition
// indexes, sectors) as the earlier layout meant them, and hands back the
// restored objects that now stand in their place.

#include <list>
#include <map>
#include <memory>

#include "products/kiv/cfg_os/grub_supp/grub_layout.h"
#include "restore/aw/bootability/bios_numbers_mapper.h"
#include "restore/aw/bootability/dispatched_computer.h"

namespace RestoreAnywhere {

// Restored disk -> the disk it was restored from (or its own state before
// the restore).
using DiskMap = std::map<std::shared_ptr<kiv::disk_info>, std::shared_ptr<kiv::disk_info>>;

class MappedObjectsFinder {
 public:
  // The object searched for, with its identifier, and the one it maps to.
  template <class Tag>
  struct MappedComparableObject {
    ComparableObject<Tag> object;
    std::shared_ptr<typename Tag::Object> mapped;
  };

  // Entries with an empty key or value take no part.
  MappedObjectsFinder(const DiskMap& disks, const PartitionMap& partitions);

  // The disk as it was before the restore; null when the disk is itself an
  // earlier disk whose content now lives elsewhere; a clone of the disk
  // when the restore did not touch it.
  std::shared_ptr<kiv::disk_info> GetPreviousDisk(const kiv::disk_info& disk) const;
  // The partition that holds the partition's content now; null when what
  // it held is gone (it was restored over); the partition itself when the
  // restore did not touch it.
  std::shared_ptr<kiv::partition_info> GetCurrentPart(const std::shared_ptr<kiv::partition_info>& partition) const;

  // Searched by the restored disk; `mapped` is the earlier disk.
  const std::list<MappedComparableObject<Disk>>& DiskPairs() const { return diskPairs; }
  // The earlier disks of other identity than their restored disk.
  const ObjectsSet<Disk>& SourceDisks() const { return sourceDisks; }
  // Searched by the earlier partition; `mapped` is the restored one.
  const std::list<MappedComparableObject<Partition>>& PartitionPairs() const { return partitionPairs; }
  // The restored partitions of other identity than their earlier one.
  const ObjectsSet<Partition>& OverwrittenPartitions() const { return overwrittenPartitions; }

 private:
  std::list<MappedComparableObject<Disk>> diskPairs;
  ObjectsSet<Disk> sourceDisks;
  std::list<MappedComparableObject<Partition>> partitionPairs;
  ObjectsSet<Partition> overwrittenPartitions;
};

// The finder, the root disk and the boot device must outlive the layout.
class MappedLayout : public kiv::GrubLayout {
 public:
  MappedLayout(const MappedObjectsFinder& finder, kiv::disk_info& rootDisk, Fdisk::SimpleDisk& bootDevice);

  Fdisk::SimpleDisk* GetBootDevice() const override { return m_bootDevice; }
  kiv::disk_info* GetRootDisk() const override { return m_rootDisk; }
  // Always null: the earlier layout's BIOS boot partition is not traced.
  std::shared_ptr<kiv::partition_info> GetBiosBootPartition() const override { return nullptr; }
  // 0xFF is the root disk. Otherwise the restored disk whose earlier disk
  // had that number on the computer of the root disk's earlier disk; a disk
  // that took no part in the restore is never found.
  std::unique_ptr<kiv::disk_info> FindDiskByBiosNumber(unsigned int bios) const override;
  // The restored partition holding what the disk's earlier partition at the
  // sector held.
  std::unique_ptr<kiv::partition_info> FindPartitionBySector(kiv::disk_info& disk,
                                                             unsigned long long sector) const override;
  // Index 0 is the earlier disk's partition numbered 1 (numbering order 0).
  std::unique_ptr<kiv::partition_info> FindPartitionByIndex(kiv::disk_info& disk, unsigned int index) const override;
  std::unique_ptr<kiv::disk_info> FindPartitionOwner(kiv::partition_info& partition) const override;

 private:
  // A clone of the restored partition now holding `earlier`'s content.
  std::unique_ptr<kiv::partition_info> Current(std::unique_ptr<kiv::partition_info> earlier) const;

  const MappedObjectsFinder* m_finder;
  kiv::disk_info* m_rootDisk;
  Fdisk::SimpleDisk* m_bootDevice;
};

}  // namespace RestoreAnywhere
