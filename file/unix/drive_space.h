#pragma once

// The sizes of the file system that holds a folder, for GetDriveSize.

#include <sys/statfs.h>

namespace posix_space {

struct DriveSpace {
  long long total = 0;
  long long free = 0;       // what root may still use
  long long available = 0;  // what everyone may
};

// The sizes `info` tells, in bytes. The counts are in fragments (f_frsize),
// which may differ from the preferred transfer size f_bsize (a FUSE file
// system reports both); a kernel that leaves f_frsize 0 means f_bsize.
// Sums past 2^63 - 1 bytes saturate.
DriveSpace SpaceOf(const struct statfs64& info);

}  // namespace posix_space
