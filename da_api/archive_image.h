#pragma once

// What the archive computer and its disks ask of an image reader beyond
// its queries: a stored partition or disk as a sector device, the restore
// and the check of a stored partition. Each answers "Object is not found."
// (0x101C01) without a reader.

#include <memory>

#include "common/error.h"

struct PartitionParameters;
struct FormatParameters;
namespace Fdisk {
class SimpleDisk;
}
namespace resizer {
class BackupImageReader;
}

// The stored partition at `index` as a read-only sector device whose
// sector 0 is the partition's first and whose last sector is the image's
// own; null with the reason in `error`.
std::unique_ptr<Fdisk::SimpleDisk> OpenArchivePartition(resizer::BackupImageReader* reader, unsigned int index,
                                                        Common::Error& error);
// The stored hard disk at `index` as a read-only sector device (only the
// sectors the image stores read); null with the reason in `error`.
std::unique_ptr<Fdisk::SimpleDisk> OpenArchiveDisk(resizer::BackupImageReader* reader, unsigned int index,
                                                   Common::Error& error);
// Restores the stored partition at `index` onto `target`.
Common::Error RestoreArchivePartition(resizer::BackupImageReader* reader, unsigned int index,
                                      PartitionParameters& target, const FormatParameters& format);
// Checks the stored partition's file system (once per reader); `params`
// receives its parameters with the outcome.
Common::Error CheckArchivePartition(resizer::BackupImageReader* reader, unsigned int index,
                                    PartitionParameters& params);
