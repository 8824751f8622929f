#pragma once

// The per-file backup and restore routines of local files, reached through
// the local directory's "BKUP" and "RSTR" requests. The file-level backup
// owns the routines and their parameter records; until it provides them, the
// routines here record each call and answer an error that tests set.

#include "common/error.h"
#include "file/file.h"

// Parameter records of the two routines. The directory carries them by value
// and passes them on without reading a field.
struct backup_file_params {
  void* context = nullptr;  // the backup stream the routine writes
};
struct restore_file_params {
  void* context = nullptr;  // the backup stream the routine reads
};

// Writes the per-file backup stream of `id` (issued by an iterator of `dir`).
[[nodiscard]] Common::Error PosixBackupFile(rio_dir* dir, const file_identifier* id,
                                            const backup_file_params& params);
// Recreates the file `name`, relative to `dir`, from its per-file backup stream.
[[nodiscard]] Common::Error PosixRestoreFile(ro_dir* dir, const unsigned short* name,
                                             const restore_file_params& params);

namespace PerFileBackupLayer {

// What the last call of either routine was given.
struct Call {
  int routine = 0;  // 0 none, 1 backup, 2 restore
  const void* dir = nullptr;
  const file_identifier* id = nullptr;
  const unsigned short* name = nullptr;
  void* context = nullptr;
  unsigned int count = 0;  // calls of both routines since the last Reset
};

// Forgets the calls and makes both routines answer `result`.
void Reset(const Common::Error& result);
Call LastCall();

}  // namespace PerFileBackupLayer
