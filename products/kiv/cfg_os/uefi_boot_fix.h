#pragma once

// The firmware boot entries after a restore. An entry names the partition
// of its loader by identity (GPT: the partition GUID; MBR: the disk
// signature and partition number); a restore can make that identity vanish
// or change. The fix-up removes the entries of partitions that are gone,
// rewrites those of partitions whose identity changed, and removes them
// instead when their loader file is no longer on the restored partition.
//
// The entries are those of the machine the library runs on, so only the
// partitions of the local computer (not emulated, not an archive) are
// looked at, only when its firmware vendor allows writing boot variables,
// and only when the firmware has them. Anything else is skipped with a
// trace line and nothing of the store is read.

#include "common/error.h"
#include "products/kiv/cfg_os/winboot.h"
#include "products/kiv/kiv_da/kiv_da.h"

namespace kiv {

// Building templates, finding, reading, removing or rewriting entries
// failed (TEXT_KIV_UEFI_BOOT_VARIABLES, naming the partition); the cause
// is attached.
constexpr unsigned int kKivUefiBootVariables = 0x390016;
// The restored partition could not be mounted to look for a loader file
// (TEXT_KIV_UEFI_LOADER_MOUNT, naming the partition).
constexpr unsigned int kKivUefiLoaderMount = 0x390008;

// True for a partition of the local computer, neither emulated nor an
// archive: the only one whose entries the firmware holds.
bool IsOfTheLocalMachine(const partition_info& partition);

// Removes the entries of every partition of the before workspace that has
// no counterpart after the restore; stops at the first failure and keeps it.
class FindDeletedPartitionsVisitor : public PartitionVisitor {
 public:
  explicit FindDeletedPartitionsVisitor(boot_restore_impl* owner) : m_owner(owner) {}
  Action Do(partition_info& before) override;

 private:
  boot_restore_impl* m_owner;
};

// Repairs the entries of every partition of the after workspace that had a
// counterpart before the restore; stops at the first failure and keeps it.
class ModifyBootVariablesOnChangedPartitionsVisitor : public PartitionVisitor {
 public:
  explicit ModifyBootVariablesOnChangedPartitionsVisitor(boot_restore_impl* owner) : m_owner(owner) {}
  Action Do(partition_info& after) override;

 private:
  boot_restore_impl* m_owner;
};

}  // namespace kiv
