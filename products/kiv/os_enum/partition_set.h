#pragma once

// The partitions of one or more disks, as Linux configuration files name
// them: the Linux roots and swap areas, and the partition a file-system
// label, UUID text, Linux device name, partition UUID or model identifier
// designates. Disks are examined at the first question after they were
// added; partitions added one by one at once. Every index keeps its first
// entry, so the order of examination decides who owns a shared key.

#include <list>
#include <memory>
#include <string>

#include "products/kiv/kiv_da/kiv_da.h"

namespace kiv {

using partition_ptr_list = std::list<std::shared_ptr<partition_info>>;

class PartitionSet {
 public:
  virtual ~PartitionSet() = default;
  static std::shared_ptr<PartitionSet> Create();

  virtual void AddPartition(const partition_info& partition) = 0;
  virtual void AddPartitions(const disk_info& disk) = 0;
  // Takes every disk of the iterator, which is left exhausted.
  virtual void AddPartitions(disk_iterator& disks) = 0;

  virtual partition_ptr_list FindAllRootPartitions() const = 0;
  virtual partition_ptr_list FindAllLinuxSwapPartitions() const = 0;
  virtual std::shared_ptr<partition_info> FindByIdentifier(const partition_identifier& id) const = 0;
  // Exact, byte for byte.
  virtual std::shared_ptr<partition_info> FindByLabel(const std::string& label) const = 0;
  virtual std::shared_ptr<partition_info> FindByFsUuid(const std::string& uuid) const = 0;
  // A name holding "mapper" loses its first 7 characters, else one
  // holding "mpath" its first 6, before the lookup.
  virtual std::shared_ptr<partition_info> FindByLinuxDeviceName(const std::string& name) const = 0;
  // The kernel's PARTUUID: the GPT partition GUID, or on MBR the disk
  // signature and partition number "SSSSSSSS-PP" (hex); any letter case.
  virtual std::shared_ptr<partition_info> FindByPartUuid(const std::string& partUuid) const = 0;
};

}  // namespace kiv
