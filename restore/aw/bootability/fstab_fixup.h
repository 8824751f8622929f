#pragma once

// The fstab of a restored Linux system made to name the restored
// partitions: each record's first field becomes the identifier of the
// restored partition that now holds its file system, and a record whose
// partition cannot be found has its boot-time check switched off. Nothing
// is written when no record changes.

#include <list>
#include <memory>

#include "common/error.h"
#include "file/file.h"
#include "restore/aw/bootability/fstab_config.h"
#include "restore/aw/bootability/partition_mapping.h"

namespace RestoreAnywhere {

constexpr unsigned int kFstabMissed = Code(803);          // 0x1D0323
constexpr unsigned int kFsSpecUnknown = Code(804);        // 0x1D0324
constexpr unsigned int kUnknownDevice = Code(805);        // 0x1D0325
constexpr unsigned int kFailedProcessFstab = Code(811);   // 0x1D032B

// Empty on success (also when nothing changed), else 0x1D032B over the
// cause. Throws nothing.
Common::Error FixFstabBootability(rio_dir& root, const PartitionMapping& mapping);

// True when the record changed and must be written back. `swaps` is
// consumed front first by the swap records not found by their spec.
bool FixRecord(rio_dir& root, const PartitionMapping& mapping, FstabConfig::Record& record,
               std::list<PartitionMapping::Info>& swaps);

}  // namespace RestoreAnywhere
