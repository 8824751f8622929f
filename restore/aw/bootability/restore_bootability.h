#pragma once

// The entry of the Linux fix-ups after a restore. The boot restore hands
// over the restored computer with the pairs of each restored disk and
// partition and its earlier counterpart; the entry warns about duplicated
// file-system UUIDs, re-activates GRUB where the restore placed it (and
// fixes its menu), then fixes the fstab of every placed Linux system that a
// GRUB menu of the computer boots.
//
// Nothing is thrown out: every failure of a step is in the result, with the
// partition it concerned, and the later steps still run. A kept system, on
// a disk or partition the restore did not write, is never changed.

#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "products/kiv/kiv_da/kiv_da.h"
#include "restore/aw/bootability/loader_walkers.h"
#include "restore/aw/bootability/mapped_objects_finder.h"

namespace RestoreAnywhere {

constexpr unsigned int kPatchBootabilityFailed = Code(819);  // 0x1D0333
constexpr unsigned int kEqualUuid = Code(823);               // 0x1D0337

using FsUuidIndex = std::multimap<std::string, std::shared_ptr<kiv::partition_info>>;

// Success, or 0x1D0333 over the 0x1D032B of RestoreLinuxBootability.
Common::Error RestoreBootability(const DiskMap& disks, const PartitionMap& partitions, kiv::computer_info* computer,
                                 const GrubFactories& factories = GrubFactories::Installed());
// Success, or 0x1D032B whose causes are the failed steps (or the error that
// left the walks).
Common::Error RestoreLinuxBootability(const DiskMap& disks, const PartitionMap& partitions,
                                      kiv::computer_info* computer,
                                      const GrubFactories& factories = GrubFactories::Installed());
// Every partition of every disk, also those without UUID; false when a disk
// or partition list could not be had.
bool CreateMappingPartitionToUuid(FsUuidIndex& fsUuidIndex, const kiv::computer_info& computer);
// One warning per duplicated non-empty UUID whose first holder is not a
// swap area; true when there was one.
bool FindPartWithEqualUuid(const FsUuidIndex& fsUuidIndex);

}  // namespace RestoreAnywhere
