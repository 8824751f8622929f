#pragma once

// The seam of the superblock probe's detection, and the probe for callers
// outside the device maps (the kernel's names come from linex/fs_names.h).

namespace Fdisk {
class SimpleDisk;
}

namespace dsk_supp {

// Names the file system on a whole read-only disk: a file-system type value
// (fdisk/ver2c/fs_type.h), or -1 when none is recognised. The imaging core
// sits above the device code, so the classic model installs its detection
// here (fdisk/local_fs_probe.h); without one the probe knows no file system.
using FileSystemDetector = int (*)(Fdisk::SimpleDisk& disk);
void SetFileSystemDetector(FileSystemDetector detector);

}  // namespace dsk_supp

// dsk_supp::GuessFSFromSuperBlock of the path.
const char* guess_fstype_from_superblock(const char* path);
