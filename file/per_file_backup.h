#pragma once

// The per-file backup and restore routines of local files, reached through
// the local directory's "BKUP" and "RSTR" requests, and the parameter
// records every directory's requests carry. The routines live with the
// local directory (file/unix/posix_backup.cpp): the common chunks of
// file/backup/, then the entry's extended attributes and inode flags.

#include "common/error.h"
#include "file/file.h"

class file_backup_writer;
class file_backup_reader;
class backup_callback;

// Parameter records of the two routines and of the drivers' own backup and
// restore ("BKUP", "RSTR"). A directory carries them by value and passes
// them on; the flags go unchanged to the backup or restore object.
// What the read of a regular file's data found, for a caller that records
// the file apart from its stream: the bytes its data stream holds, and its
// size and times when the read began and when it ended. A file that changed
// meanwhile may hold a mix of old and new content: the item writer reads
// it again while it still stands at its name.
struct backup_file_read {
  bool read = false;     // a regular file's data was read
  long long bytes = 0;   // the size its stream restores to
  long long sizeBefore = 0, modifiedBefore = 0, changedBefore = 0;
  long long sizeAfter = 0, modifiedAfter = 0, changedAfter = 0;
  // After the read its name no longer leads to the file read (renamed away,
  // perhaps another file made at the name, or removed): a second read by
  // that name would read another file.
  bool leftItsName = false;
  // Of a file gone from its name: another file stands there now (a rename
  // over it), which the next append takes; false for one removed.
  bool replaced = false;
  // The read stopped once the file was seen changed while its name still
  // led to it (backup_file_params::cutWhenChanged): the bytes are a head of
  // some state of it, and the caller reads it again.
  bool cutShort = false;
  // The wall clock (milliseconds since 1970) just before the status after
  // the read, 0 where none was taken, and whether that status's change
  // time held whole seconds: a change after the read within the same
  // second then carries the stamp of the state read.
  long long statusTakenAt = 0;
  bool changeInWholeSeconds = false;
  // The file stood still from the status read before its data to the one
  // after: the bytes read are one state of it, whole.
  bool Steady() const {
    return bytes == sizeBefore && sizeAfter == sizeBefore && modifiedAfter == modifiedBefore &&
           changedAfter == changedBefore;
  }
  bool Changed() const {
    return read && (bytes != sizeBefore || sizeAfter != sizeBefore || modifiedAfter != modifiedBefore ||
                    changedAfter != changedBefore);
  }
};

struct backup_file_params {
  file_backup_writer* writer = nullptr;  // the chunk writer; required
  backup_callback* callback = nullptr;   // cancel and progress; may be null
  unsigned int flags = 0;                // backup flags (kBackupFlag*)
  backup_file_read* read = nullptr;      // filled for a regular file's data; may be null
  // The entry as the walk found it, its status read on the walk's thread
  // and only read here: a directory that can take its status from it
  // spares a second look-up of the name. Null: the entry is looked up.
  const i_dir::iterator* found = nullptr;
  // A second read of a file that changed while it was read: its status is
  // looked up afresh, never taken from the walk's.
  bool again = false;
  // The caller reads the file again once it is seen changed: the read stops
  // there rather than store bytes that are given up.
  bool cutWhenChanged = false;
};
struct restore_file_params {
  file_backup_reader* reader = nullptr;  // the chunk reader; required
  backup_callback* callback = nullptr;
  unsigned int flags = 0;
  // The name messages and warnings give the entry (its final path, when it
  // is written under a temporary name); null: the name restored.
  const unsigned short* shown = nullptr;
  // Where not null, a regular file's size as the restore left it, from the
  // file itself (-1 where it could not tell), for a check that then needs
  // no look-up of its name.
  long long* restoredSize = nullptr;
};

// Backup flags, as the drivers' backup objects read them.
constexpr unsigned int kBackupFlagNoSecurity = 1;       // no security-descriptor record
constexpr unsigned int kBackupFlagPlainEncrypted = 2;   // encrypted files by their plain content
constexpr unsigned int kBackupFlagNoData = 4;           // no file data

// Writes the per-file backup stream of `id` (issued by an iterator of `dir`).
[[nodiscard]] Common::Error PosixBackupFile(rio_dir* dir, const file_identifier* id,
                                            const backup_file_params& params);
// Recreates the file `name`, relative to `dir`, from its per-file backup
// stream; messages name it `shown` (null: `name`), and with `freshOnly`
// it is made only where nothing stands at `name`. With `deferredFlags`
// (a temporary name), inode flags that would stop the final rename are
// left there for the caller to set after it (RestoreEntryFlags).
// `folder`, when not -1, is an open descriptor of `dir` itself, through
// which the folder's own attributes are read. `folderAcl`, when given, is
// the caller's memory of whether that folder has a default access list
// (-1 not known yet, 0 none, 1 one), kept across the entries restored
// into it.
[[nodiscard]] Common::Error PosixRestoreFile(ro_dir* dir, const unsigned short* name,
                                             const restore_file_params& params,
                                             const unsigned short* shown = nullptr, bool freshOnly = false,
                                             unsigned int* deferredFlags = nullptr, int folder = -1,
                                             int* folderAcl = nullptr);
