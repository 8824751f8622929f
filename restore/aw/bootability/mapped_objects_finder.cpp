#include "restore/aw/bootability/mapped_objects_finder.h"

#include "fdisk/holder.h"

namespace RestoreAnywhere {

MappedObjectsFinder::MappedObjectsFinder(const DiskMap& disks, const PartitionMap& partitions) {
  for (const auto& [restored, earlier] : disks) {
    if (!restored || !earlier) continue;
    diskPairs.push_back({ComparableObject<Disk>(restored), earlier});
    const ComparableObject<Disk> source(earlier);
    if (!diskPairs.back().object.IsEqu(source)) sourceDisks.AddObject(source);
  }
  for (const auto& [restored, earlier] : partitions) {
    if (!restored || !earlier) continue;
    partitionPairs.push_back({ComparableObject<Partition>(earlier), restored});
    const ComparableObject<Partition> target(restored);
    if (!target.IsEqu(partitionPairs.back().object)) overwrittenPartitions.AddObject(target);
  }
}

std::shared_ptr<kiv::disk_info> MappedObjectsFinder::GetPreviousDisk(const kiv::disk_info& disk) const {
  const std::unique_ptr<kiv::disk_identifier> identifier = disk.GetIdentifier();
  for (const MappedComparableObject<Disk>& pair : diskPairs)
    if (pair.object.IsEqu(identifier.get())) return pair.mapped;
  if (sourceDisks.Find(identifier.get())) return nullptr;
  return std::shared_ptr<kiv::disk_info>(disk.Clone());
}

std::shared_ptr<kiv::partition_info> MappedObjectsFinder::GetCurrentPart(
    const std::shared_ptr<kiv::partition_info>& partition) const {
  if (!partition) return nullptr;
  const std::unique_ptr<kiv::partition_identifier> identifier = partition->GetIdentifier();
  if (overwrittenPartitions.Find(identifier.get())) return nullptr;
  for (const MappedComparableObject<Partition>& pair : partitionPairs)
    if (pair.object.IsEqu(identifier.get())) return pair.mapped;
  return partition;
}

MappedLayout::MappedLayout(const MappedObjectsFinder& finder, kiv::disk_info& rootDisk,
                           Fdisk::SimpleDisk& bootDevice)
    : m_finder(&finder), m_rootDisk(&rootDisk), m_bootDevice(&bootDevice) {}

std::unique_ptr<kiv::disk_info> MappedLayout::FindDiskByBiosNumber(unsigned int bios) const {
  if (bios == 0xFF) return m_rootDisk->Clone();
  const std::shared_ptr<kiv::disk_info> previous = m_finder->GetPreviousDisk(*m_rootDisk);
  if (!previous) return nullptr;
  const std::unique_ptr<kiv::computer_info> owner = previous->GetOwner();
  const std::unique_ptr<kiv::computer_identifier> ownerId = owner ? owner->GetIdentifier() : nullptr;
  if (!ownerId) return nullptr;
  for (const auto& pair : m_finder->DiskPairs()) {
    if (pair.mapped->GetBiosNumber() != bios) continue;
    const std::unique_ptr<kiv::computer_info> earlierOwner = pair.mapped->GetOwner();
    const std::unique_ptr<kiv::computer_identifier> earlierOwnerId =
        earlierOwner ? earlierOwner->GetIdentifier() : nullptr;
    if (earlierOwnerId && earlierOwnerId->IsEqu(ownerId.get())) return pair.object.GetObject()->Clone();
  }
  return nullptr;
}

std::unique_ptr<kiv::partition_info> MappedLayout::Current(std::unique_ptr<kiv::partition_info> earlier) const {
  if (!earlier) return nullptr;
  const std::shared_ptr<kiv::partition_info> current =
      m_finder->GetCurrentPart(std::shared_ptr<kiv::partition_info>(std::move(earlier)));
  return current ? current->Clone() : nullptr;
}

std::unique_ptr<kiv::partition_info> MappedLayout::FindPartitionBySector(kiv::disk_info& disk,
                                                                         unsigned long long sector) const {
  const std::shared_ptr<kiv::disk_info> previous = m_finder->GetPreviousDisk(disk);
  if (!previous) return nullptr;
  return Current(previous->GetPartitionBySector(sector));
}

std::unique_ptr<kiv::partition_info> MappedLayout::FindPartitionByIndex(kiv::disk_info& disk,
                                                                        unsigned int index) const {
  // The last index has no partition number behind it.
  if (index == ~0u) return nullptr;
  const std::shared_ptr<kiv::disk_info> previous = m_finder->GetPreviousDisk(disk);
  if (!previous) return nullptr;
  return Current(previous->GetPartitionByNumber(static_cast<number_order>(0), index + 1));
}

std::unique_ptr<kiv::disk_info> MappedLayout::FindPartitionOwner(kiv::partition_info& partition) const {
  return partition.GetOwner();
}

}  // namespace RestoreAnywhere
