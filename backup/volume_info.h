#pragma once

// Questions about one volume file, without opening the archive as a whole.

#include "common/error.h"
#include "file/file.h"

struct ArchiveVolumeInfo {
  unsigned int generation = 0;  // 1, 2 or 3 by the header's magic
  unsigned int volumeNumber = 0;
  unsigned long long archiveId = 0;
  unsigned int volumeId = 0;
  unsigned int isLast = 0;  // 1 when the volume carries a valid footer
  unsigned long long modificationTime = 0;
};

// Fills `info` for the volume file `name` in `dir`; `info` is untouched on
// failure.
Common::Error GetArchiveVolumeInfo(ri_dir* dir, const unsigned short* name, ArchiveVolumeInfo& info);

// Replaces the file-name part of `name` (a path relative to `dir`, in the
// caller's buffer) by the archive's base name; `volumeNumber` receives the
// named file's volume number. The base name is never longer than the name.
Common::Error GetMultiFileArchiveBaseName(ri_dir* dir, unsigned short* name, unsigned int& volumeNumber);
