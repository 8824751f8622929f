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
  const unsigned short* shown;  // the name messages give the entry; null: `name`
  bool freshOnly;               // `name` is a temporary one nothing may stand at
  // Out, with `freshOnly`: inode flags to give the entry after the final
  // rename (append-only and immutable stop a rename); 0 when none wait.
  unsigned int deferredFlags;
};

// "PDRN": asks the directory to rename `from` onto `to` later (when the
// target is in use now); a directory that accepts answers without error.
constexpr unsigned long long kIoctlPendingRename = IoctlCode("PDRN");
struct ioctl_pending_rename : ioctl_argument {
  const unsigned short* from;  // relative to the directory
  const unsigned short* to;
};

// "RNNR": renames `from` onto `to` only while nothing stands at `to`, in
// one step. Optional: a directory that cannot answers kUnsupported, and a
// caller then checks the name and renames on its own; kAlreadyExist when
// something stands there.
constexpr unsigned long long kIoctlRenameNoReplace = IoctlCode("RNNR");
struct ioctl_rename_no_replace : ioctl_argument {
  const unsigned short* from;  // relative to the directory, or a full path below it
  const unsigned short* to;
};

// "DSYN": the directory's own entries (names created, renamed or removed
// in it) reach the disk. Optional: kUnsupported where a directory cannot.
constexpr unsigned long long kIoctlSyncDir = IoctlCode("DSYN");

// "FSID": which file system holds the directory, so that a caller can
// group directories by it. Optional: kUnsupported where a directory cannot
// tell, and then "FSYN" is not offered either.
constexpr unsigned long long kIoctlFileSystemId = IoctlCode("FSID");
struct ioctl_file_system_id : ioctl_argument {
  unsigned long long id = 0;
};

// "FSYN": everything written to the directory's file system so far (the
// data and names of every file in it) reaches the disk, in one call.
constexpr unsigned long long kIoctlSyncFileSystem = IoctlCode("FSYN");

// "CNFD": the same folder as a confined one (file/unix/confined_dir.h):
// nothing below it is reached through a link, whether the link stood there
// before or is made later. The caller owns `confined`; kUnsupported where a
// directory cannot give one.
constexpr unsigned long long kIoctlConfinedView = IoctlCode("CNFD");
struct ioctl_confined_view : ioctl_argument {
  rio_dir* confined = nullptr;  // out
};

// "GSYP": the device that holds the directory.
constexpr unsigned long long kIoctlGetSystemPartition = IoctlCode("GSYP");
struct ioctl_get_system_partition : ioctl_argument {
  unsigned int partition_id;   // senders set 0; the local directory leaves it
  void* computer;              // senders set null; the local directory leaves it
  const unsigned short* path;  // out: the directory's full path, owned by it
  unsigned int device_major;   // out
  unsigned int device_minor;   // out
};

// "SEFL": sets the inode flags (the word of FS_IOC_SETFLAGS) of an entry,
// opened without following a link and without blocking; only a regular
// file or a directory takes them (anything else answers 0x4000E). The bits
// of kRestorableInodeFlags come from `flags`, every other bit keeps the
// entry's own value; append-only and immutable are set last, in a call of
// their own, so that they cannot stop the other bits. On failure `refused`
// holds the bits whose change the file system refused and the error says
// why (its cause carries the errno).
constexpr unsigned long long kIoctlSetEntryFlags = IoctlCode("SEFL");
struct ioctl_set_entry_flags : ioctl_argument {
  const unsigned short* name;  // relative to the directory
  unsigned int flags;
  unsigned int refused;  // out
};

// "SSFN": gives an entry of a Windows-named volume a new short name; the
// local directory answers 0x4000E.
constexpr unsigned long long kIoctlSetShortName = IoctlCode("SSFN");
struct ioctl_set_short_name : ioctl_argument {
  const unsigned short* longName = nullptr;
  const unsigned short* shortName = nullptr;
};

// The inode flags a restore gives back: what chattr lets a user (or root)
// choose, not what the file system keeps for itself (extents, inline data,
// hashed index, encryption, verity, case folding and the like).
constexpr unsigned int kInodeFlagImmutable = 0x10;
constexpr unsigned int kInodeFlagAppend = 0x20;
constexpr unsigned int kRestorableInodeFlags = 0x000000FFu   // secrm .. noatime
                                               | 0x00000400u  // no compression
                                               | 0x00004000u  // data journaling
                                               | 0x00008000u  // no tail merging
                                               | 0x00010000u  // synchronous directory
                                               | 0x00020000u  // top of a hierarchy
                                               | 0x00800000u  // no copy on write
                                               | 0x20000000u;  // project id inherited

static_assert(kIoctlSetEntryTimes == 0x454D5453ull);
static_assert(kIoctlBackupFile == 0x50554B42ull);
static_assert(kIoctlRestoreFile == 0x52545352ull);
static_assert(kIoctlPendingRename == 0x4E524450ull);
static_assert(kIoctlRenameNoReplace == 0x524E4E52ull);
static_assert(kIoctlGetSystemPartition == 0x50595347ull);
static_assert(kIoctlSetEntryFlags == 0x4C464553ull);
static_assert(kIoctlSetShortName == 0x4E465353ull);
static_assert(kIoctlConfinedView == 0x44464E43ull);
