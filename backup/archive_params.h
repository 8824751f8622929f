#pragma once

// The parameters that travel with every request to write a split archive
// into a directory, and with the "SPLT" control request.

#include "file/file.h"

struct MultiFileArchiveParameters {
  // The writer starts its first volume without ejecting the medium or asking
  // through the callback first.
  bool firstVolumeFlag = false;
  // Volumes are written without the page cache where the directory offers it.
  bool noCacheFlag = true;
  // Largest volume file in bytes.
  long long splitSize = 0x7FFFFFFFFFFFFFFFll;
  // 0 no limit; 1 and more bytes per second; -1 to -99 that many per cent of
  // full speed; -100 and less no limit.
  long long speedLimit = 0;
};

namespace backupmedia {

constexpr long long kUnlimitedSize = 0x7FFFFFFFFFFFFFFFll;

// "SPLT": new split size and speed limit for files created afterwards, and the
// writer's first-volume flag.
struct split_ioctl : ioctl_argument {
  MultiFileArchiveParameters parameters;
};

}  // namespace backupmedia
