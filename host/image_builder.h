#pragma once

// The archive and the sector-image builder of a disk backup: a new archive
// (or, for an append, the existing one) in the host's directory under the
// host's base name, with the builder's parameters taken from the host's
// record.

#include <memory>

#include "backup/archive_callback.h"
#include "common/export.h"
#include "host/backup_info.h"
#include "resizer/backup/builder_base.h"

// Watches the volumes an appended archive creates, so that an append never
// reuses volume numbers the host still counts as taken.
class KESTROM_EXPORT VntArchiveCallback : public ArchiveCallback {
 public:
  explicit VntArchiveCallback(unsigned int expected);
  void Process() override;

  unsigned int expectedVolumeIndex;
};

// The volume check shared by the disk and file roads: a new volume numbered
// below `expected` (when that is not 0) stops the writer with 0x4000A, and a
// new volume asked for after a failed attempt stops it with that failure.
KESTROM_EXPORT void VntBackup_KestromWriteCallback(ArchiveCallback* callback, unsigned int expected);

// The builder of the record's archive (the caller's to delete); throws the
// Common::Error of a failed step.
KESTROM_EXPORT BackupImageBuilder* CreateBackupImageBuilder(CBackupInfo* info);
