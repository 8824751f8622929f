#pragma once

// BIOS drive numbers for the disks of a restore, so that GRUB's (hdN) names
// can be translated between the source disks and the restored ones. A disk
// whose own number is no valid hard-disk number (0x7F or below) gets a free
// one from 0x80 up. Only computers that boot through the BIOS take part.

#include <map>
#include <memory>

#include "products/kiv/kiv_da/kiv_da.h"

namespace RestoreAnywhere {

// Restored partition -> the partition it was restored from.
using PartitionMap = std::map<std::shared_ptr<kiv::partition_info>, std::shared_ptr<kiv::partition_info>>;

class BiosNumbersMapper {
 public:
  // Records the disks of every pair (restored disk first) and renumbers the
  // invalid ones, with one warning event each. Disks that cannot be
  // recorded (no owner, a UEFI computer) are left out quietly.
  static std::shared_ptr<BiosNumbersMapper> Create(const PartitionMap& partitions);

  // The disk's recorded number, `reassigned` set from the record; 0 with
  // `reassigned` untouched for a disk that was not recorded.
  virtual unsigned int GetBiosNumber(const kiv::disk_info& disk, bool& reassigned) const = 0;

 protected:
  BiosNumbersMapper() = default;
  ~BiosNumbersMapper() = default;
};

}  // namespace RestoreAnywhere
