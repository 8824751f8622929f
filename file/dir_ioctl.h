#pragma once

// Control requests of directories. Each record begins with the request code.

#include "file/file.h"
#include "file/per_file_backup.h"

// "STME": sets the times of an entry (milliseconds since 1970-01-01 UTC).
constexpr unsigned long long kIoctlSetEntryTimes = IoctlCode("STME");
struct ioctl_set_entry_times : ioctl_argument {
  const unsigned short* name;  // relative to the directory
  long long modification;
  long long creation;  // not used by the local directory
  long long access;
};

// "BKUP": writes the per-file backup stream of one file.
constexpr unsigned long long kIoctlBackupFile = IoctlCode("BKUP");
struct ioctl_backup_file : ioctl_argument {
  backup_file_params params;
  const file_identifier* file;  // issued by the directory's iterators
};

// "RSTR": recreates one file from its per-file backup stream.
constexpr unsigned long long kIoctlRestoreFile = IoctlCode("RSTR");
struct ioctl_restore_file : ioctl_argument {
  restore_file_params params;
  const unsigned short* name;  // relative to the directory
};

// "PDRN": asks the directory to rename `from` onto `to` later (when the
// target is in use now); a directory that accepts answers without error.
constexpr unsigned long long kIoctlPendingRename = IoctlCode("PDRN");
struct ioctl_pending_rename : ioctl_argument {
  const unsigned short* from;  // relative to the directory
  const unsigned short* to;
};

// "DSYN": the directory's own entries (names created, renamed or removed
// in it) reach the disk. Optional: kUnsupported where a directory cannot.
constexpr unsigned long long kIoctlSyncDir = IoctlCode("DSYN");

// "GSYP": the device that holds the directory.
constexpr unsigned long long kIoctlGetSystemPartition = IoctlCode("GSYP");
struct ioctl_get_system_partition : ioctl_argument {
  unsigned int partition_id;   // senders set 0; the local directory leaves it
  void* computer;              // senders set null; the local directory leaves it
  const unsigned short* path;  // out: the directory's full path, owned by it
  unsigned int device_major;   // out
  unsigned int device_minor;   // out
};

static_assert(kIoctlSetEntryTimes == 0x454D5453ull);
static_assert(kIoctlBackupFile == 0x50554B42ull);
static_assert(kIoctlRestoreFile == 0x52545352ull);
static_assert(kIoctlPendingRename == 0x4E524450ull);
static_assert(kIoctlGetSystemPartition == 0x50595347ull);
